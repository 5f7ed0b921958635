#include "config/server_config.h"

#include "config/config_file_context.h"
#include "utils/base/display_string.h"
#include "utils/base/format.h"
#include "utils/io/file_input_stream.h"
#include "utils/io/socket.h"
#include "utils/system/console.h"
#include "utils/system/event_log.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vardune::config {
namespace {

using json::decoder::Location;
using json::decoder::Name;
using json::decoder::Value;

void printLine(const std::string& line)
{
    service::writeConsoleLine(stdout, line);
}

// The leading decimal digits of the number as written: "8080.5" is 8080. A number without
// a leading digit (a negative one) or above 65535 is out of range.
std::uint16_t parsePort(const Value& value)
{
    const std::string_view text = value.parseNumberString();
    unsigned port = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        port = port * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long number cannot overflow: the value never exceeds
        // 65535 * 10 + 9 before the test. "70000" passes at 7000 and is refused at the last zero.
        if (port > 65535) {
            value.throwRangeError();
        }
        ++digits;
    }
    if (digits == 0) {
        value.throwRangeError();
    }
    return static_cast<std::uint16_t>(port);
}

// "incompletePacketMemory": whole MiB, the integer part of the number, from 16 to 2^20
// (1 TiB).
std::size_t parseMebibytes(const Value& value)
{
    constexpr std::uint64_t smallest = 16;
    constexpr std::uint64_t largest = std::uint64_t {1} << 20;
    const std::string_view text = value.parseNumberString();
    std::uint64_t mebibytes = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        mebibytes = mebibytes * 10 + static_cast<std::uint64_t>(c - '0');
        if (mebibytes > largest) {
            value.throwRangeError();
        }
        ++digits;
    }
    // The lower limit has to wait for the last digit, since "1024" starts out as 1; the upper one
    // is tested in the loop to stop overflow.
    if (digits == 0 || mebibytes < smallest) {
        value.throwRangeError();
    }
    // MiB to bytes: "16.9" is read as 16 and gives 16777216.
    return static_cast<std::size_t>(mebibytes << 20);
}

ConnectionLogMode parseConnectionLogMode(const Value& value)
{
    const auto text = value.readAsString();
    if (text.text() == "failures")
        return ConnectionLogMode::failures;
    if (text.text() == "all")
        return ConnectionLogMode::all;
    json::decoder::throwAt(text.location(),
        vformat("invalid connection log \"{}\" (expected \"failures\" or \"all\")", text.text()));
}

// "listen": a non-empty list of distinct IPv4 and IPv6 literals.
std::vector<std::string> parseListen(const Value& value)
{
    const std::vector<Value> elements = value.readAsArray();
    if (elements.empty()) {
        json::decoder::throwAt(value.location(), "expected at least one address");
    }
    std::vector<std::string> addresses;
    for (const Value& element : elements) {
        const auto text = element.readAsString();
        std::string address(text.text());
        if (!network::addressFamily(address)) {
            json::decoder::throwAt(text.location(),
                vformat("invalid IP address \"{}\": expected an IPv4 or IPv6 address", address));
        }
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) {
            json::decoder::throwAt(text.location(), vformat("address \"{}\" given twice", address));
        }
        addresses.push_back(std::move(address));
    }
    return addresses;
}

// Four decimal numbers of 0 to 255 joined by dots, without leading zeros (which some readers
// take for octal).
bool isDottedIpv4(std::string_view text)
{
    int parts = 0;
    std::size_t position = 0;
    for (;;) {
        std::size_t end = position;
        unsigned part = 0;
        while (end < text.size() && end - position < 4 && text[end] >= '0' && text[end] <= '9')
            part = part * 10 + static_cast<unsigned>(text[end++] - '0');
        const std::size_t digits = end - position;
        if (digits == 0 || digits > 3 || part > 255 || (digits > 1 && text[position] == '0'))
            return false;
        if (++parts == 4)
            return end == text.size();
        if (end == text.size() || text[end] != '.')
            return false;
        position = end + 1;
    }
}

MonitorConfig parseMonitor(const Value& value)
{
    MonitorConfig monitor;
    value.readAsObject().visit([&](const Name& name, const Value& member) {
        if (name.text() == "address") {
            const auto text = member.readAsString();
            if (!isDottedIpv4(text.text())) {
                throwAtLocation(text.location(),
                    std::runtime_error("the monitor address must be an IPv4 address"));
            }
            monitor.address = text.text();
        } else if (name.text() == "port") {
            monitor.port = parsePort(member);
        } else {
            name.throwUnknownParameter();
        }
    });
    return monitor;
}

// Options to find a regular file in a subdirectory of the configuration directories.
ExternalConfigOptions regularFile(std::filesystem::path subdirectory,
    std::filesystem::path* configDirectory = nullptr, bool allowMissing = false)
{
    // useFallback keeps its default of false, so these options never combine it with allowMissing,
    // which Context forbids.
    ExternalConfigOptions options;
    options.subdirectory = std::move(subdirectory);
    options.fileType = std::filesystem::file_type::regular;
    options.allowMissing = allowMissing;
    options.configDirectory = configDirectory;
    return options;
}

// Replaces both paths together, so that a certificate is not left paired with the key of another
// source.
void useTlsFiles(ServerConfig& config, TlsFiles&& files)
{
    config.certificatePath = std::move(files.certificatePath);
    config.privateKeyPath = std::move(files.privateKeyPath);
}

} // namespace

void ServerConfig::loadServerConfig(
    const ConfigSearch& search, const service::EventDescriptor& infoEvent)
{
    // A path given with -Config comes back unexamined, so a wrong one does not lead to the
    // defaults but goes on to be opened below.
    const auto file = search.findConfigFile("config.json");
    if (!file) {
        printLine("No server configuration file found, using the default configuration");
        service::log(infoEvent,
            "No server configuration file found. The Corvane server will use the default "
            "configuration.");
        // The other settings keep their member initializers: the default port and no explicit
        // packet memory limit.
        useTlsFiles(*this, findDefaultCertificateFiles(search));
        return;
    }

    const std::string shown = displayString(*file);
    // Announced before the file is opened, so that its name is already on the console and in the
    // log if reading or parsing fails.
    printLine(vformat("Using configuration file \"{}\"", shown));
    service::log(infoEvent, vformat("Using configuration file \"{}\".", shown));

    io::FileInputStream stream(*file);
    const json::decoder::Document document(stream, shown);
    // The parse below works from the document alone, so the file need not stay open during the
    // lookups.
    stream.close();
    parseServerConfig(document, search);
}

void ServerConfig::parseServerConfig(
    const json::decoder::Document& document, const ConfigSearch& search)
{
    bool certificateSeen = false;
    document.readAsObject().visit([&](const Name& name, const Value& value) {
        if (name.text() == "serverCertificate") {
            ConfigFileContext context(search);
            useTlsFiles(*this, parseServerCertificate(value, context));
            certificateSeen = true;
        } else if (name.text() == "port") {
            port = parsePort(value);
        } else if (name.text() == "incompletePacketMemory") {
            incompletePacketMemory = parseMebibytes(value);
        } else if (name.text() == "connectionLog") {
            connectionLog = parseConnectionLogMode(value);
        } else if (name.text() == "listen") {
            listen = parseListen(value);
        } else if (name.text() == "monitor") {
            monitor = parseMonitor(value);
        } else {
            name.throwUnknownParameter();
        }
    });
    if (!certificateSeen) {
        useTlsFiles(*this, findDefaultCertificateFiles(search));
    }
}

TlsFiles ServerConfig::checkTlsFiles() const
{
    if (!fileExists(certificatePath)) {
        throw std::runtime_error(vformat(
            "could not find the TLS certificate file at \"{}\"", displayString(certificatePath)));
    }
    // A single PEM file may hold both parts; equal paths were covered by the check above and are
    // not examined again.
    if (privateKeyPath == certificatePath || fileExists(privateKeyPath)) {
        return {certificatePath, privateKeyPath};
    }
    throw std::runtime_error(vformat(
        "cound not find the TLS private key file at \"{}\"", displayString(privateKeyPath)));
}

// The members may come in either order, but the key's place depends on the certificate's
// directory. The visit therefore resolves the certificate at once and merely records the key with
// its location; the key is resolved after the visit.
TlsFiles parseServerCertificate(const Value& value, Context& context)
{
    std::optional<std::filesystem::path> certificatePath;
    std::filesystem::path certificateDirectory;
    std::optional<std::pair<std::filesystem::path, Location>> privateKey;

    value.readAsObject().visit([&](const Name& name, const Value& member) {
        if (name.text() == "certificatePath") {
            const auto text = member.readAsString();
            // Also fills certificateDirectory, which stays empty for an absolute path;
            // resolvePrivateKeyPath takes that as the sign that the key must be absolute too.
            certificatePath = context.findExternalConfig(pathFromNarrow(text.text()),
                text.location(), "certificate path", "certificate file \"{}\"",
                regularFile("certs", &certificateDirectory));
        } else if (name.text() == "privateKeyPath") {
            const auto text = member.readAsString();
            privateKey.emplace(pathFromNarrow(text.text()), text.location());
        } else {
            name.throwUnknownParameter();
        }
    });

    // There is no member to point to, so the error is located at the whole object.
    if (!certificatePath) {
        throwAtLocation(value.location(), std::runtime_error("missing certificate path"));
    }
    if (!privateKey) {
        throwAtLocation(
            value.location(), std::runtime_error("missing certificate private key path"));
    }
    const auto& [keyPath, keyLocation] = *privateKey;
    // A key joined to the certificate's directory is absolute by now, so the lookup cannot pick a
    // key of the same name from another configuration directory.
    auto privateKeyPath = context.findExternalConfig(
        resolvePrivateKeyPath(certificateDirectory, keyPath, keyLocation), keyLocation,
        "certificate private key path", "private key file \"{}\"", regularFile("private"));
    // Both results can be dereferenced, because regularFile leaves allowMissing off and a failed
    // lookup throws instead of returning empty.
    return {std::move(*certificatePath), std::move(*privateKeyPath)};
}

std::filesystem::path resolvePrivateKeyPath(const std::filesystem::path& configDirectory,
    const std::filesystem::path& privateKeyPath, const Location& location)
{
    if (configDirectory.empty()) {
        if (!privateKeyPath.is_absolute()) {
            throwAtLocation(location,
                std::runtime_error(
                    "private key path must be absolute if the certificate path is absolute"));
        }
        return privateKeyPath;
    }
    if (privateKeyPath.is_absolute()) {
        throwAtLocation(location,
            std::runtime_error(
                "private key path must be relative if the certificate path is relative"));
    }
    // Joined to "private", a path with a drive or a root directory ("\x.pem", "Z:x.pem")
    // would replace the directory and name a key outside the configuration; it stays as
    // written, so that the lookup rejects it. An empty key path stays empty, so that the
    // lookup reports it as empty rather than the "private" directory as not being a file.
    if (privateKeyPath.empty() || privateKeyPath.has_root_name()
        || privateKeyPath.has_root_directory()) {
        return privateKeyPath;
    }
    // With "/srv/conf" and "site/key.pem" this gives "/srv/conf/private/site/key.pem".
    return configDirectory / "private" / privateKeyPath;
}

// Calls the search directly rather than through a Context, so the option checks of
// findExternalConfig do not run; the options built here must be valid by themselves. The locations
// are invalid because these names come from no file.
TlsFiles findDefaultCertificateFiles(const ConfigSearch& search)
{
    std::filesystem::path configDirectory;
    auto certificatePath
        = search.locateExternalConfig("corvane-server.pem", Location(), "server certificate path",
            "certificate file \"{}\"", regularFile("certs", &configDirectory, true));
    // Having no default certificate is not an error yet, so a missing one arrives here as an empty
    // result. Both fallback paths are then returned without a look at the files.
    if (!certificatePath) {
        return {search.fallbackConfigPath("corvane-server.pem", "certs").path,
            search.fallbackConfigPath("corvane-server.key.pem", "private").path};
    }
    // Once the certificate is found, its key is required: it must lie in the same configuration
    // directory, and allowMissing is off, so a missing key throws. The path is already absolute,
    // hence the empty subdirectory.
    auto privateKeyPath
        = search.locateExternalConfig(configDirectory / "private" / "corvane-server.key.pem",
            Location(), "certificate private key path", "private key file \"{}\"", regularFile({}));
    return {std::move(*certificatePath), std::move(*privateKeyPath)};
}

} // namespace vardune::config
