#pragma once

#include "app/certificate_watcher.h"
#include "app/client_acceptor.h"
#include "app/client_registry.h"
#include "app/command_line.h"
#include "app/connection_log.h"
#include "app/events.h"
#include "app/proxy_list.h"
#include "config/config_search.h"
#include "config/context.h"
#include "config/server_config.h"
#include "messaging/packet_memory.h"
#include "net/event_socket.h"
#include "server/connection_counters.h"
#include "server/connection_threads.h"
#include "server/handshake_slots.h"
#include "server/server_info_jobs.h"
#include "server/worker.h"
#include "server/worker_job_base.h"
#include "ssl/certificate_validity.h"
#include "ssl/handles.h"
#include "utils/base/clock.h"
#include "utils/codec/json_decoder.h"
#include "utils/codec/uuid.h"
#include "utils/io/socket.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::server {
class Proxy;
} // namespace vardune::server

namespace vardune::app {

class Monitor;

// Handed to a proxy's connection thread: keeps the proxy in the list of live proxies until
// the thread releases it as its last step.
using ProxyListEntry = BasicProxyList<server::Proxy>::Entry;

// Held by a connection from its handshake to its teardown: keeps it in the client registry.
using ClientRegistration = BasicClientRegistry<server::Proxy>::Registration;

// How often the main thread does its rounds while the server runs. Tests shorten them; the
// program always uses these.
struct MonitorIntervals {
    std::chrono::nanoseconds certificateLook = std::chrono::seconds(10);
    std::chrono::nanoseconds summary = std::chrono::minutes(1);
    std::chrono::nanoseconds status = std::chrono::seconds(1);
    std::chrono::nanoseconds expiryCheck = std::chrono::hours(24);
};

// The line at the start that says how many connections the server holds and what sets that.
std::string describeConnectionLimit(const network::ConnectionLimit& limit);

// The one server object of the process. Every thread reaches it through instance() from
// the end of construction to the start of destruction. Constructed, started, run and
// destroyed on the main thread.
class Application final : public config::ConfigSearch {
public:
    // Registers as the global instance. Throws std::logic_error if one is registered.
    // `commandLine` must outlive the application.
    explicit Application(const CommandLine& commandLine, const MonitorIntervals& intervals = {});

    // Stops the server if run has not, then unregisters.
    ~Application();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Throws std::logic_error if no application is registered.
    static Application& instance();

    // Takes the machine-wide single-instance lock, which then lasts for the rest of the
    // process, and prepares the server (configure). Starts no thread. What a failed step did
    // is not undone: the caller destroys the application.
    void start();

    // The configuration steps of the start: config.json, the port, the TLS context; then
    // the certificate's validity is reported and its files are watched from here on.
    void configure();

    // The configuration steps without the instance lock, a thread or a listener; then what
    // the server would use (files, port, certificate) is printed. Throws as start does.
    void checkConfiguration();

    // Starts the worker, reports the first service status, starts the acceptor, and until
    // termination is requested does the main thread's rounds: reloads on request or when the
    // configuration's files changed, the summary of each minute, the service status, the
    // daily validity check. Then stops the server and writes the shutdown texts. Rethrows a
    // failure handed over by a server thread.
    void run();

    // The configuration steps again, into new objects: when every step succeeds, new
    // handshakes use the new TLS context (established connections keep theirs) and true is
    // returned; when one fails, nothing changes, an error event gives the reason and false
    // is returned. A changed port is not applied. Main thread only.
    bool reload();

    // The rounds of run that are due at `now`; when the next one is due. Main thread only.
    void runDueRounds(chrono::TimePoint now);
    chrono::TimePoint nextRoundAt() const noexcept;

    // Stops and joins every server thread: the acceptor first, so that no connection can
    // come after the snapshot of proxies that are stopped and joined. Then writes the
    // summary of the last, partial minute. Runs once; later calls do nothing. Main thread.
    void stop();

    // From the start of stop on. Any thread.
    bool stopping() const noexcept { return stopped_.load(); }

    // Takes over a connection the acceptor accepted; an invalid one is closed. Called on
    // the acceptor thread.
    void addProxy(net::EventSocket connection);

    // Hands a job to the worker, which runs it or, once it takes no more jobs, abandons it.
    // Any thread may call it.
    void postJob(std::unique_ptr<server::WorkerJobBase> job);

    // The connections the server holds at most, and what sets that; set by start.
    const network::ConnectionLimit& connectionLimit() const noexcept { return connectionLimit_; }

    // The bound on what all connections hold in packets still arriving; set by start.
    messaging::PacketMemory& packetMemory() noexcept { return packetMemory_; }
    const messaging::PacketMemory& packetMemory() const noexcept { return packetMemory_; }

    // The threads that serve the connections. Any thread.
    server::ConnectionThreads& connectionThreads() noexcept { return connectionThreads_; }

    // The server-information fan-outs; used by the worker's jobs only.
    server::ServerInfoFanOuts& serverInfoFanOuts() noexcept { return serverInfoFanOuts_; }

    const CommandLine& commandLine() const noexcept { return commandLine_; }

    const config::ServerConfig& serverConfig() const noexcept { return serverConfig_; }
    config::ServerConfig& serverConfig() noexcept { return serverConfig_; }

    // A reference of the caller's own to the TLS context in use (empty before the start
    // set it up), for one handshake: a reload may replace the context meanwhile. Any
    // thread.
    ssl::SslContextPtr tlsContext() const;

    // Subject and validity of the server certificate in use. Throws std::logic_error before
    // the start set it up.
    ssl::CertificateValidity certificateValidity() const;

    // Creates a TLS 1.3 context, loads the certificate chain and the private key of the
    // configuration into it and puts it in use. Throws std::system_error with OpenSSL's
    // text on failure, and then changes nothing.
    void setUpTlsContext();

    // Reports a certificate that expires within 30 days (a warning) or is not valid at
    // `now` (an error). The server goes on either way.
    void checkCertificateValidity(std::chrono::system_clock::time_point now) const;

    // Counted by the acceptor and the connection threads.
    server::ConnectionCounters& connectionCounters() noexcept { return connectionCounters_; }
    const server::ConnectionCounters& connectionCounters() const noexcept
    {
        return connectionCounters_;
    }

    // Counted by the connection threads.
    server::RequestCounters& requestCounters() noexcept { return requestCounters_; }
    const server::RequestCounters& requestCounters() const noexcept { return requestCounters_; }

    struct ReloadCounts {
        std::uint64_t done = 0;
        std::uint64_t failed = 0;
    };
    // Reloads since the start. Any thread.
    ReloadCounts reloadCounts() const noexcept
    {
        return {reloadsDone_.load(std::memory_order_relaxed),
            reloadsFailed_.load(std::memory_order_relaxed)};
    }

    // True from the moment the server begins to stop. Any thread.
    bool isStopping() const noexcept { return stopped_.load(); }

    // The connection threads now. Any thread.
    std::size_t connectionThreadCount() const { return connectionThreads_.threadCount(); }

    // Counts the end of a connection, with its address, and writes it to the connection log
    // when that is on. Any thread.
    void connectionEnded(const server::EndedConnection& connection);

    // The configuration search (config::ConfigSearch) over the command line's directories.
    std::optional<std::filesystem::path> locateExternalConfig(const std::filesystem::path& path,
        const json::decoder::Location& location, std::string_view description,
        std::string_view pattern, const config::ExternalConfigOptions& options) const override;
    config::ConfigSearchResult fallbackConfigPath(const std::filesystem::path& name,
        const std::filesystem::path& subdirectory) const override;
    std::optional<std::filesystem::path> findConfigFile(
        const std::filesystem::path& name) const override;

    // Absolute paths as they are, relative ones searched for; an empty path is an error.
    config::ConfigSearchResult resolveConfigPath(const std::filesystem::path& path,
        const json::decoder::Location& location, std::string_view description,
        const config::ExternalConfigOptions& options) const;

    // The configuration directories in the order they are searched: those of the command
    // line, then the default one of each standard base directory.
    std::vector<std::filesystem::path> searchedDirectories() const;

    // The first existing subdirectory/name in the configuration directories, whatever its
    // type; a status of type none if there is none.
    config::ConfigSearchResult searchConfigDirectories(const std::filesystem::path& name,
        const std::filesystem::path& subdirectory, bool followLinks) const;

    // Turns a search result into the entry to use, its default location (useFallback) or
    // nothing (allowMissing); throws when it is missing or of the wrong type.
    std::optional<config::ConfigSearchResult> checkSearchResult(
        const config::ConfigSearchResult& result, const json::decoder::Location& location,
        std::string_view pattern, const config::ExternalConfigOptions& options) const;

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
    // Where a reload or a renewal is announced, and what the status line says.
    void reloadOnRequest();
    // Every reload ends here, whatever asked for it: `failure` is empty when it succeeded,
    // else the reason it failed. The status line names a failure until a reload succeeds.
    void reloadEnded(const std::optional<std::string>& failure);
    // The summary since the last one, if anything happened; `period` begins its text.
    void reportActivity(std::string_view period);
    void announceRunningWith() const;
    void updateStatus();
    // Where config.json is or may appear, in the order of the search.
    std::vector<std::filesystem::path> configFileCandidates() const;
    // Appends the certificate and key files of `config`, and their stamps now.
    static void addWatched(std::vector<std::filesystem::path>& files,
        std::vector<io::FileStamp>& stamps, const config::ServerConfig& config);

    // Members are built in this order and destroyed in reverse. The TLS context and
    // certificates come first, so they outlive every thread that uses them.
    mutable std::mutex tlsMutex_; // guards the three TLS members: a reload replaces them
    ssl::SslContextPtr tlsContext_;
    ssl::X509Ptr serverCertificate_;
    ssl::X509StackPtr certificateChain_;
    server::ConnectionCounters connectionCounters_;
    ConnectionLog connectionLog_;
    server::RequestCounters requestCounters_;
    std::atomic<std::uint64_t> reloadsDone_ {0};
    std::atomic<std::uint64_t> reloadsFailed_ {0};
    const CommandLine& commandLine_;
    config::ServerConfig serverConfig_;
    server::ServerInfoFanOuts serverInfoFanOuts_;
    messaging::PacketMemory packetMemory_;
    server::HandshakeSlots handshakeSlots_;
    // The connections the process can hold (descriptors, threads); set by start.
    network::ConnectionLimit connectionLimit_ {std::numeric_limits<std::size_t>::max(), {}};
    server::Worker worker_;
    ClientAcceptor clientAcceptor_;
    BasicProxyList<server::Proxy> proxies_;
    BasicClientRegistry<server::Proxy> clientRegistry_;
    // After everything its connections use: it joins their threads before those go.
    server::ConnectionThreads connectionThreads_;
    std::atomic<bool> stopped_ {false};
    // Main thread only:
    MonitorIntervals intervals_;
    CertificateWatcher certificateWatcher_;
    chrono::TimePoint nextLook_ {};
    chrono::TimePoint nextSummary_ {};
    chrono::TimePoint nextStatus_ {};
    chrono::TimePoint nextExpiryCheck_ {};
    std::string statusShown_;
    std::optional<std::string> reloadFailure_; // "reload failed at …: <reason>"
    // Last, so gone before anything it reads. Stop ends it after the connections, so that
    // it reports the stop for the whole of it.
    std::unique_ptr<Monitor> monitor_;
};

} // namespace vardune::app
