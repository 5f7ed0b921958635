#pragma once

#include "app/client_acceptor.h"
#include "app/client_registry.h"
#include "app/command_line.h"
#include "app/events.h"
#include "app/proxy_list.h"
#include "config/config_search.h"
#include "config/context.h"
#include "config/server_config.h"
#include "messaging/packet_memory.h"
#include "net/event_socket.h"
#include "server/handshake_slots.h"
#include "server/server_info_jobs.h"
#include "server/worker.h"
#include "server/worker_job_base.h"
#include "ssl/handles.h"
#include "utils/json_decoder.h"
#include "utils/uuid.h"

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vardune::server {
class Proxy;
} // namespace vardune::server

namespace vardune::app {

// Handed to a proxy's connection thread: keeps the proxy in the list of live proxies until
// the thread releases it as its last step.
using ProxyListEntry = BasicProxyList<server::Proxy>::Entry;

// Held by a connection from its handshake to its teardown: keeps it in the client registry.
using ClientRegistration = BasicClientRegistry<server::Proxy>::Registration;

// The one server object of the process. Every thread reaches it through instance() from
// the end of construction to the start of destruction. Constructed, started, run and
// destroyed on the main thread.
class Application {
public:
    // Registers as the global instance. Throws std::logic_error if one is registered.
    // `commandLine` must outlive the application.
    explicit Application(const CommandLine& commandLine);

    // Stops the server if run has not, then unregisters.
    ~Application();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Throws std::logic_error if no application is registered.
    static Application& instance();

    // Takes the machine-wide single-instance lock, which then lasts for the rest of the
    // process, and prepares the server. Starts no thread. What a failed step did is not
    // undone: the caller destroys the application.
    void start();

    // Starts the worker, then the acceptor, waits for a termination request, stops the
    // server and writes the shutdown texts. Rethrows a failure handed over by a server
    // thread.
    void run();

    // Stops and joins every server thread: the acceptor first, so that no connection can
    // come after the snapshot of proxies that are stopped and joined. Runs once; later
    // calls do nothing.
    void stop();

    // Takes over a connection the acceptor accepted; an invalid one is closed. Called on
    // the acceptor thread.
    void addProxy(net::EventSocket connection);

    // Hands a job to the worker, which runs it or, once it takes no more jobs, abandons it.
    // Any thread may call it.
    void postJob(std::unique_ptr<server::WorkerJobBase> job);

    // The bound on what all connections hold in packets still arriving; set by start.
    messaging::PacketMemory& packetMemory() noexcept { return packetMemory_; }

    // The server-information fan-outs; used by the worker's jobs only.
    server::ServerInfoFanOuts& serverInfoFanOuts() noexcept { return serverInfoFanOuts_; }

    const CommandLine& commandLine() const noexcept { return commandLine_; }

    const config::ServerConfig& serverConfig() const noexcept { return serverConfig_; }
    config::ServerConfig& serverConfig() noexcept { return serverConfig_; }

    // The server's TLS context: empty until start has set it up, then only read (from any
    // thread) while the application lives.
    SSL_CTX* tlsContext() const noexcept { return tlsContext_.get(); }

    // Creates the TLS 1.3 context and loads the certificate chain and the private key of
    // the configuration into it. Throws std::system_error with OpenSSL's text on failure.
    void setUpTlsContext();
    void loadCertificateChain();
    void loadPrivateKey();

    // The configuration search. The configuration directories are the -ConfigDir entries as
    // given, then "Corvane Server/Config" in each standard configuration base directory. It
    // only reads the command line and the file system; errors are those of
    // config::Context::findExternalConfig, whose arguments these take.

    // Resolves and checks a path named in configuration; see config::Context.
    std::optional<std::filesystem::path> locateExternalConfig(const std::filesystem::path& path,
        const json::decoder::Location& location, std::string_view description,
        std::string_view pattern, const config::ExternalConfigOptions& options) const;

    // Absolute paths as they are, relative ones searched for; an empty path is an error.
    config::ConfigSearchResult resolveConfigPath(const std::filesystem::path& path,
        const json::decoder::Location& location, std::string_view description,
        const config::ExternalConfigOptions& options) const;

    // The first existing subdirectory/name in the configuration directories, whatever its
    // type; a status of type none if there is none.
    config::ConfigSearchResult searchConfigDirectories(const std::filesystem::path& name,
        const std::filesystem::path& subdirectory, bool followLinks) const;

    // Turns a search result into the entry to use, its default location (useFallback) or
    // nothing (allowMissing); throws when it is missing or of the wrong type.
    std::optional<config::ConfigSearchResult> checkSearchResult(
        const config::ConfigSearchResult& result, const json::decoder::Location& location,
        std::string_view pattern, const config::ExternalConfigOptions& options) const;

    // Where a relative name would be expected: in the first -ConfigDir entry, or else in
    // the first default configuration directory. Other names are returned as they are.
    config::ConfigSearchResult fallbackConfigPath(
        const std::filesystem::path& name, const std::filesystem::path& subdirectory) const;

    // The -Config path unexamined if given, otherwise the first entry of that name in the
    // configuration directories, of any type.
    std::optional<std::filesystem::path> findConfigFile(const std::filesystem::path& name) const;

    // Every live proxy, registered or still in its handshake, in order of acceptance. The
    // snapshot keeps them alive; use it after the call, never under a lock of ours.
    std::vector<std::shared_ptr<server::Proxy>> allProxies() const;

    // The proxies registered under the client UUID, in registration order.
    std::vector<std::shared_ptr<server::Proxy>> proxiesForClient(const core::Uuid& uuid) const;

    // Registers the proxy under the UUID (after any earlier entries of it) until the
    // returned handle is released. Called on the proxy's own connection thread.
    ClientRegistration registerClient(
        const core::Uuid& uuid, const std::shared_ptr<server::Proxy>& proxy);

    // Removes the first entry of the UUID that holds this very proxy; nothing if none does.
    void unregisterClient(const core::Uuid& uuid, const std::shared_ptr<server::Proxy>& proxy);

private:
    // Members are built in this order and destroyed in reverse. The TLS context and
    // certificates come first, so they outlive every thread that uses them.
    ssl::SslContextPtr tlsContext_;
    ssl::X509Ptr serverCertificate_;
    ssl::X509StackPtr certificateChain_;
    const CommandLine& commandLine_;
    config::ServerConfig serverConfig_;
    server::ServerInfoFanOuts serverInfoFanOuts_;
    messaging::PacketMemory packetMemory_;
    server::HandshakeSlots handshakeSlots_;
    // Connections beyond this many make room among the unfinished handshakes; set by start.
    std::size_t connectionsBeforeEviction_ = std::numeric_limits<std::size_t>::max();
    server::Worker worker_;
    ClientAcceptor clientAcceptor_;
    BasicProxyList<server::Proxy> proxies_;
    BasicClientRegistry<server::Proxy> clientRegistry_;
    std::atomic<bool> stopped_ {false};
};

} // namespace vardune::app
