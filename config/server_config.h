#pragma once

#include "config/config_search.h"
#include "config/context.h"
#include "utils/codec/json_decoder.h"
#include "utils/system/event_log.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vardune::config {

inline constexpr std::uint16_t defaultPort = 39344;
inline constexpr std::uint16_t defaultMonitorPort = 39345;

// Where the plain-HTTP monitor listens ("monitor"). Loopback unless the operator chose
// otherwise: it answers anyone who reaches it.
struct MonitorConfig {
    std::string address = "127.0.0.1"; // an IPv4 address in dotted decimal
    std::uint16_t port = defaultMonitorPort;

    bool operator==(const MonitorConfig&) const = default;
};

// Which ended connections get a line of their own ("connectionLog").
enum class ConnectionLogMode : std::uint8_t { off, failures, all };

struct TlsFiles {
    std::filesystem::path certificatePath; // PEM: the server certificate, then its chain
    std::filesystem::path privateKeyPath; // PEM: the private key; may be the same file
};

// The server's settings. Loaded once on the main thread during the start, read only after.
struct ServerConfig {
    std::filesystem::path certificatePath;
    std::filesystem::path privateKeyPath;
    std::uint16_t port = defaultPort;
    // What all connections together may hold in packets still arriving, in bytes
    // ("incompletePacketMemory", given in MiB); none: derived from the physical memory.
    std::optional<std::size_t> incompletePacketMemory;
    ConnectionLogMode connectionLog = ConnectionLogMode::off;
    // The addresses to listen on ("listen": IPv4 and IPv6 literals, "::" for every address of
    // both families), in the order given; empty: every IPv4 address.
    std::vector<std::string> listen;
    // None: no monitor.
    std::optional<MonitorConfig> monitor;

    // Reads config.json from the -Config path or the configuration directories, or applies
    // the defaults when there is none; which of the two is logged as `infoEvent`. Throws on
    // any fault, naming file, line and column where the fault is in the file.
    void loadServerConfig(const ConfigSearch& search, const service::EventDescriptor& infoEvent);

    // Fills the settings from a config.json document; the files it names are looked up
    // with `search`.
    void parseServerConfig(const json::decoder::Document& document, const ConfigSearch& search);

    // Both paths, after checking that both files exist. Throws std::runtime_error otherwise.
    TlsFiles checkTlsFiles() const;
};

// Resolves the "serverCertificate" object: the certificate is looked up in "certs" of the
// configuration directories, the key beside it in "private".
TlsFiles parseServerCertificate(const json::decoder::Value& value, Context& context);

// The key path to look up, given the configuration directory in which the certificate was
// found (empty when its path was absolute). Throws, located at the key, when one path is
// absolute and the other is not.
std::filesystem::path resolvePrivateKeyPath(const std::filesystem::path& configDirectory,
    const std::filesystem::path& privateKeyPath, const json::decoder::Location& location);

// The default certificate and key files; when no default certificate exists anywhere, the
// default locations where they were expected (checkTlsFiles reports them later).
TlsFiles findDefaultCertificateFiles(const ConfigSearch& search);

} // namespace vardune::config
