#include "app/application.h"

#include "app/announce.h"
#include "app/monitor.h"
#include "server/proxy.h"
#include "utils/base/display_string.h"
#include "utils/base/format.h"
#include "utils/io/socket.h"
#include "utils/system/console.h"
#include "utils/system/event_log.h"
#include "utils/system/instance_lock.h"
#include "utils/system/service_runner.h"
#include "utils/system/terminate_handler.h"
#include "utils/thread/thread_stack.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace vardune::app {
namespace {

std::atomic<Application*> globalInstance {nullptr};

// Held until the process ends; the kernel releases the lock then, however it ends.
UniqueHandle instanceLock;

// Connection threads go about 16 KiB deep (20 KiB under AddressSanitizer), but each would
// reserve the default 8 MiB, and glibc keeps only 40 MiB of freed stacks for reuse: beyond
// five connections every thread start and end mapped and unmapped its stack. A quarter of a
// MiB leaves a wide margin and lets the cache serve 160 threads.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps about 780 KiB of state per thread in the TLS block on the stack.
constexpr std::size_t threadStackSize = 2 * 1024 * 1024;
#else
constexpr std::size_t threadStackSize = 256 * 1024;
#endif

constexpr auto expiryWarningTime = std::chrono::days(30);

chrono::Ticks ticks(std::chrono::nanoseconds interval)
{
    return std::chrono::duration_cast<chrono::Ticks>(interval);
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many)
{
    return vformat("{} {}", count, count == 1 ? one : many);
}

// "192.0.2.7 (18), 192.0.2.9 (2)"
std::string describeAddresses(const std::vector<server::AddressCount>& addresses)
{
    std::string text;
    for (const auto& [address, count] : addresses)
        text += vformat("{}{} ({})", text.empty() ? "" : ", ", address, count);
    return text;
}

// `period` begins the text: "In the last minute".
std::string describeActivity(const server::ConnectionActivity& activity, std::string_view period)
{
    std::string text = vformat("{}: {}, {}, ", period,
        plural(activity.accepted, "connection accepted", "connections accepted"),
        plural(activity.registered, "client registered", "clients registered"));
    std::uint64_t ended = 0;
    std::string causes;
    for (std::size_t cause = 0; cause < server::connectionEndCount; ++cause) {
        if (activity.ended[cause] == 0)
            continue;
        ended += activity.ended[cause];
        causes += vformat("{}{} {}", causes.empty() ? "" : ", ",
            server::connectionEndNames[cause].words, activity.ended[cause]);
    }
    if (ended == 0)
        return text + "no connection ended.";
    text += vformat("{} ({}).", plural(ended, "connection ended", "connections ended"), causes);
    std::string addresses;
    for (std::size_t cause = 0; cause < server::connectionEndCount; ++cause) {
        if (activity.topAddresses[cause].empty())
            continue;
        addresses += vformat("{}{}: {}", addresses.empty() ? "" : "; ",
            server::connectionEndNames[cause].words,
            describeAddresses(activity.topAddresses[cause]));
    }
    if (!addresses.empty())
        text += vformat(" Most from: {}.", addresses);
    return text;
}

std::string describeMonitor(const std::optional<config::MonitorConfig>& monitor)
{
    if (!monitor)
        return "off";
    return vformat("on {}:{}", monitor->address, monitor->port);
}

} // namespace

std::string describeConnectionLimit(const network::ConnectionLimit& limit)
{
    if (limit.value == std::numeric_limits<std::size_t>::max())
        return "The server holds any number of connections: the system sets no limit.";
    return vformat("The server holds at most {}, set by {}.",
        plural(limit.value, "connection", "connections"), limit.source);
}

Application::Application(const CommandLine& commandLine, const MonitorIntervals& intervals)
    : commandLine_(commandLine)
    , intervals_(intervals)
{
    Application* expected = nullptr;
    if (!globalInstance.compare_exchange_strong(expected, this)) {
        throw std::logic_error("global application object has already been initialized");
    }
}

Application::~Application()
{
    stop();
    Application* expected = this;
    globalInstance.compare_exchange_strong(expected, nullptr);
}

Application& Application::instance()
{
    Application* application = globalInstance.load();
    if (application == nullptr) {
        throw std::logic_error("global application object has not been initialized");
    }
    return *application;
}

void Application::start()
{
    network::raiseConnectionLimit();
    tools::setThreadStackSize(threadStackSize);
    instanceLock = service::lockInstance("CorvaneServerMutex", installedService);
    service::notifyStarting();
    connectionLimit_ = network::connectionLimit();
    configure();
    announce(infoEvent, describeConnectionLimit(connectionLimit_));
}

void Application::configure()
{
    auto files = configFileCandidates();
    auto loaded = CertificateWatcher::stampsOf(files);
    serverConfig_.loadServerConfig(*this, infoEvent);
    clientAcceptor_.setPort(serverConfig_.port);
    clientAcceptor_.setAddresses(serverConfig_.listen);
    packetMemory_.setLimit(
        serverConfig_.incompletePacketMemory.value_or(messaging::PacketMemory::defaultLimit()));
    connectionLog_.setMode(serverConfig_.connectionLog);
    service::notifyStarting();
    addWatched(files, loaded, serverConfig_);
    setUpTlsContext();
    service::notifyStarting();
    certificateWatcher_.watch(std::move(files), std::move(loaded));
    announceRunningWith();
    checkCertificateValidity(std::chrono::system_clock::now());

    const auto now = chrono::now();
    nextLook_ = now + ticks(intervals_.certificateLook);
    nextSummary_ = now + ticks(intervals_.summary);
    nextStatus_ = now;
    nextExpiryCheck_ = now + ticks(intervals_.expiryCheck);
}

void Application::checkConfiguration()
{
    configure();
    const auto validity = certificateValidity();
    const auto print = [](const std::string& line) { service::writeConsoleLine(stdout, line); };
    print(vformat("Port {}", serverConfig_.port));
    print(vformat("Certificate file \"{}\"", displayString(serverConfig_.certificatePath)));
    print(vformat("Private key file \"{}\"", displayString(serverConfig_.privateKeyPath)));
    print(vformat("Certificate \"{}\", valid from {} until {}", validity.subject,
        ssl::formatUtc(validity.notBefore), ssl::formatUtc(validity.notAfter)));
    print("The configuration is good: the server would start with it.");
}

void Application::run()
{
    // The worker runs before the first connection can be accepted.
    worker_.start();
    // The status goes out before the acceptor reports the service ready, so that the service
    // manager shows it from the moment the start returns.
    updateStatus();
    if (serverConfig_.monitor)
        monitor_ = std::make_unique<Monitor>(*this, *serverConfig_.monitor);
    clientAcceptor_.start();
    for (;;) {
        const auto request = service::TerminateHandler::waitUntil(nextRoundAt());
        if (request == service::TerminateHandler::Request::Terminate)
            break;
        if (request == service::TerminateHandler::Request::Reload)
            reloadOnRequest();
        runDueRounds(chrono::now());
    }
    stop();
    service::writeConsoleLine(stdout, "Corvane server shut down by user");
    service::log(shutdownEvent, "The Corvane server was shut down by an administrator.");
}

std::vector<std::filesystem::path> Application::configFileCandidates() const
{
    // Every place the search looks, the missing ones too: a config.json that appears in an
    // earlier directory than the one in use would be the one a start takes.
    if (commandLine_.configFile)
        return {*commandLine_.configFile};
    auto files = searchedDirectories();
    for (auto& file : files)
        file /= "config.json";
    return files;
}

void Application::addWatched(std::vector<std::filesystem::path>& files,
    std::vector<io::FileStamp>& stamps, const config::ServerConfig& config)
{
    // Unchecked: a file that is missing now is watched until it appears.
    for (const auto& file : {config.certificatePath, config.privateKeyPath}) {
        stamps.push_back(io::fileStamp(file));
        files.push_back(file);
    }
}

bool Application::reload()
{
    // Stamped before they are read, and watched as they were read whatever the outcome: a
    // half-finished change is tried again at its next change, also when that change came
    // while the files were read.
    auto files = configFileCandidates();
    auto loaded = CertificateWatcher::stampsOf(files);
    config::ServerConfig fresh;
    bool read = false;
    try {
        fresh.loadServerConfig(*this, infoEvent);
        read = true;
        addWatched(files, loaded, fresh);
        std::swap(serverConfig_, fresh);
        try {
            setUpTlsContext();
        } catch (...) {
            std::swap(serverConfig_, fresh);
            throw;
        }
    } catch (const std::exception& error) {
        // A config.json that could not be read names no files: the ones in use are watched.
        if (!read)
            addWatched(files, loaded, serverConfig_);
        certificateWatcher_.watch(files, std::move(loaded));
        announce(reloadFailedEvent,
            vformat("The configuration was not reloaded; the server goes on with the previous "
                    "one: {}",
                error.what()));
        reloadEnded(error.what());
        return false;
    }
    certificateWatcher_.watch(files, std::move(loaded));

    const std::uint16_t listening = clientAcceptor_.port();
    if (serverConfig_.port != listening) {
        announce(portNotChangedEvent,
            vformat("The port {} takes effect at the next start; the server goes on with port {}.",
                serverConfig_.port, listening));
        serverConfig_.port = listening;
    }
    if (serverConfig_.listen != clientAcceptor_.addresses()) {
        auto shown = [](const std::vector<std::string>& addresses) {
            return addresses.empty() ? std::string("every IPv4 address") : joinAddresses(addresses);
        };
        announce(portNotChangedEvent,
            vformat("Listening on {} takes effect at the next start; the server goes on "
                    "listening on {}.",
                shown(serverConfig_.listen), shown(clientAcceptor_.addresses())));
        serverConfig_.listen = clientAcceptor_.addresses();
    }
    // The bound on incomplete packets is set once, at the start, like the port.
    serverConfig_.incompletePacketMemory = fresh.incompletePacketMemory;
    if (serverConfig_.monitor != fresh.monitor) {
        announce(portNotChangedEvent,
            vformat("The monitor setting ({}) takes effect at the next start; the monitor stays {}.",
                describeMonitor(serverConfig_.monitor), describeMonitor(fresh.monitor)));
        serverConfig_.monitor = fresh.monitor;
    }
    connectionLog_.setMode(serverConfig_.connectionLog);
    const auto validity = certificateValidity();
    announce(reloadedEvent,
        vformat("Reloaded the configuration: new connections get the certificate \"{}\", valid "
                "until {}.",
            validity.subject, ssl::formatUtc(validity.notAfter)));
    announceRunningWith();
    checkCertificateValidity(std::chrono::system_clock::now());
    reloadEnded(std::nullopt);
    return true;
}

void Application::reloadEnded(const std::optional<std::string>& failure)
{
    (failure ? reloadsFailed_ : reloadsDone_).fetch_add(1, std::memory_order_relaxed);
    reloadFailure_ = failure ? std::optional(vformat("reload failed at {}: {}",
                         ssl::formatUtc(std::chrono::system_clock::now()), *failure))
                             : std::nullopt;
    statusShown_.clear();
    updateStatus();
}

void Application::reloadOnRequest()
{
    service::notifyReloading();
    const bool reloaded = reload();
    // The status, which names a failure, is out before the service manager hears that the
    // reload is over, and before the one who asked for it is answered.
    service::notifyReady();
    service::TerminateHandler::answerReload(reloaded);
}

void Application::checkCertificateValidity(std::chrono::system_clock::time_point now) const
{
    const auto validity = certificateValidity();
    if (now < validity.notBefore) {
        announce(certificateNotValidEvent,
            vformat("The server certificate \"{}\" is not valid before {}.", validity.subject,
                ssl::formatUtc(validity.notBefore)));
    } else if (now >= validity.notAfter) {
        announce(certificateNotValidEvent,
            vformat("The server certificate \"{}\" expired on {}.", validity.subject,
                ssl::formatUtc(validity.notAfter)));
    } else if (validity.notAfter - now <= expiryWarningTime) {
        const auto days = std::chrono::ceil<std::chrono::days>(validity.notAfter - now).count();
        announce(certificateExpiresSoonEvent,
            vformat("The server certificate \"{}\" expires on {}, in {}.", validity.subject,
                ssl::formatUtc(validity.notAfter),
                plural(static_cast<std::uint64_t>(days), "day", "days")));
    }
}

chrono::TimePoint Application::nextRoundAt() const noexcept
{
    auto next = std::min({nextLook_, nextSummary_, nextExpiryCheck_});
    if (service::isRunningAsService())
        next = std::min(next, nextStatus_);
    return next;
}

void Application::runDueRounds(chrono::TimePoint now)
{
    // A round that is late (the machine slept) runs once, not once for every interval missed.
    auto due = [now](chrono::TimePoint& at, std::chrono::nanoseconds interval) {
        if (at > now)
            return false;
        at = std::max(at + ticks(interval), now);
        return true;
    };
    if (due(nextLook_, intervals_.certificateLook) && certificateWatcher_.look())
        reload();
    if (due(nextSummary_, intervals_.summary))
        reportActivity("In the last minute");
    if (due(nextExpiryCheck_, intervals_.expiryCheck))
        checkCertificateValidity(std::chrono::system_clock::now());
    if (due(nextStatus_, intervals_.status))
        updateStatus();
}

void Application::reportActivity(std::string_view period)
{
    connectionLog_.flush();
    const auto activity = connectionCounters_.take();
    if (activity.empty())
        return;
    std::vector<service::LogField> fields {
        {"CONNECTIONS_ACCEPTED", std::to_string(activity.accepted)},
        {"CLIENTS_REGISTERED", std::to_string(activity.registered)},
        {"CLIENTS_CONNECTED", std::to_string(connectionCounters_.connectedClients())}};
    for (std::size_t cause = 0; cause < server::connectionEndCount; ++cause) {
        const std::string_view field = server::connectionEndNames[cause].field;
        fields.push_back({std::string(field), std::to_string(activity.ended[cause])});
        if (!activity.topAddresses[cause].empty())
            fields.push_back({"TOP_" + std::string(field.substr(field.find('_') + 1)),
                describeAddresses(activity.topAddresses[cause])});
    }
    announce(activitySummaryEvent, describeActivity(activity, period), std::move(fields));
}

void Application::updateStatus()
{
    if (!service::isRunningAsService())
        return;
    const auto clients = connectionCounters_.connectedClients();
    std::string status = vformat("{} connected; certificate valid until {}",
        plural(clients, "client", "clients"), ssl::formatUtc(certificateValidity().notAfter));
    if (reloadFailure_)
        status += "; " + *reloadFailure_;
    if (status != statusShown_) {
        service::notifyStatus(status);
        statusShown_ = std::move(status);
    }
}

void Application::stop()
{
    bool expected = false;
    if (!stopped_.compare_exchange_strong(expected, true)) {
        return;
    }
    clientAcceptor_.requestStop();
    worker_.requestStop();
    // The acceptor is joined before the snapshot is taken, so that a connection accepted
    // while stopping is in it. It was told to stop already and ends at once; every proxy
    // is told to stop before anything waits for the worker or a connection.
    clientAcceptor_.join();
    const auto proxies = allProxies();
    for (const auto& proxy : proxies) {
        proxy->requestStop();
    }
    worker_.join();
    for (const auto& proxy : proxies) {
        proxy->join();
    }
    connectionThreads_.stop();
    monitor_.reset();
    service::TerminateHandler::terminate();
    reportActivity("Until the stop");
}

void Application::announceRunningWith() const
{
    const auto validity = certificateValidity();
    const std::size_t mebibytes = packetMemory_.limit() >> 20;
    const std::string limit = connectionLimit_.value == std::numeric_limits<std::size_t>::max()
        ? std::string("no limit on connections")
        : vformat("at most {} connections (set by {})", connectionLimit_.value,
            connectionLimit_.source);
    // The system's log only: a console shows the configuration file and the port alone.
    service::log(runningWithEvent,
        vformat("Running with the certificate \"{}\", valid until {}; incomplete packet memory "
                "{} MiB; {}; port {}.",
            validity.subject, ssl::formatUtc(validity.notAfter), mebibytes, limit,
            clientAcceptor_.port()),
        {{"CERTIFICATE_SUBJECT", validity.subject},
            {"CERTIFICATE_NOT_AFTER", ssl::formatUtc(validity.notAfter)},
            {"INCOMPLETE_PACKET_MEMORY_MIB", std::to_string(mebibytes)},
            {"CONNECTION_LIMIT", std::to_string(connectionLimit_.value)},
            {"CONNECTION_LIMIT_SET_BY", connectionLimit_.source},
            {"PORT", std::to_string(clientAcceptor_.port())}});
}

void Application::connectionEnded(const server::EndedConnection& connection)
{
    connectionCounters_.ended(connection.cause, connection.address);
    connectionLog_.write(connection);
}

void Application::addProxy(net::EventSocket connection)
{
    if (!connection.isValid()) {
        return;
    }
    connectionCounters_.accepted();
    const std::string address = connection.socket().peerAddress();
    // One host owns a whole IPv6 /64, and may use any address in it.
    const std::string host = network::hostGroup(address);
    // Near the limit of descriptors or threads. Closed here, a connection costs microseconds
    // and no thread, so the backlog drains faster than one host refills it, and the others'
    // connections are not dropped from a full backlog; room is made for those. At the limit a
    // connection gets in only in the room it makes: a thread the system cannot give is never
    // asked for.
    const bool full = proxies_.size() >= connectionLimit_.value;
    if (full
        || server::mustMakeRoom(proxies_.size(), handshakeSlots_.size(), connectionLimit_.value)) {
        if (handshakeSlots_.holdsTheMost(host) || (!handshakeSlots_.evictOne() && full)) {
            connectionEnded({.cause = server::ConnectionEnd::Refused, .address = address});
            return;
        }
    }
    auto proxy = std::make_shared<server::Proxy>(*this, chrono::now);
    proxy->status().setPeerAddress(address);
    proxy->holdHandshakeSlot(handshakeSlots_.add(host, proxy));
    auto entry = proxies_.add(proxy);
    try {
        // If the thread cannot start, the entry, already moved into its arguments, takes the
        // proxy off the list again.
        proxy->start(std::move(connection), std::move(entry));
    } catch (const std::system_error& error) {
        connectionEnded({.cause = server::ConnectionEnd::Refused, .address = address});
        // Out of threads below the limits we know of: the next connection finds room.
        if (network::isResourceExhaustion(error.code())) {
            handshakeSlots_.evictOne();
        }
        throw;
    }
}

void Application::postJob(std::unique_ptr<server::WorkerJobBase> job)
{
    worker_.postJob(std::move(job));
}

std::vector<std::shared_ptr<server::Proxy>> Application::allProxies() const
{
    return proxies_.snapshot();
}

std::vector<std::shared_ptr<server::Proxy>> Application::proxiesForClient(
    const core::Uuid& uuid) const
{
    return clientRegistry_.proxiesForClient(uuid);
}

ClientRegistration Application::registerClient(
    const core::Uuid& uuid, const std::shared_ptr<server::Proxy>& proxy)
{
    return clientRegistry_.registerClient(uuid, proxy);
}

void Application::unregisterClient(
    const core::Uuid& uuid, const std::shared_ptr<server::Proxy>& proxy)
{
    clientRegistry_.unregisterClient(uuid, proxy);
}

} // namespace vardune::app
