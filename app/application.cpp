#include "app/application.h"

#include "app/announce.h"
#include "app/monitor.h"
#include "server/proxy.h"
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

std::string describeActivity(const server::ConnectionActivity& activity)
{
    std::string text = vformat("In the last minute: {}, {}, ",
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
    return text
        + vformat("{} ({}).", plural(ended, "connection ended", "connections ended"), causes);
}

std::string describeMonitor(const std::optional<config::MonitorConfig>& monitor)
{
    if (!monitor)
        return "off";
    return vformat("on {}:{}", monitor->address, monitor->port);
}

} // namespace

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
    connectionLimit_ = network::connectionLimit();
    tools::setThreadStackSize(threadStackSize);
    instanceLock = service::lockInstance("CorvaneServerMutex", installedService);
    service::notifyStarting();
    configure();
}

void Application::configure()
{
    serverConfig_.loadServerConfig(*this, infoEvent);
    clientAcceptor_.setPort(serverConfig_.port);
    packetMemory_.setLimit(
        serverConfig_.incompletePacketMemory.value_or(messaging::PacketMemory::defaultLimit()));
    service::notifyStarting();
    const auto files = watchedFiles();
    auto loaded = CertificateWatcher::stampsOf(files);
    setUpTlsContext();
    service::notifyStarting();
    certificateWatcher_.watch(files, std::move(loaded));
    checkCertificateValidity(std::chrono::system_clock::now());

    const auto now = chrono::now();
    nextLook_ = now + ticks(intervals_.certificateLook);
    nextSummary_ = now + ticks(intervals_.summary);
    nextStatus_ = now;
    nextExpiryCheck_ = now + ticks(intervals_.expiryCheck);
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

std::vector<std::filesystem::path> Application::watchedFiles() const
{
    // Unchecked: a file that is missing now is watched until it appears.
    return {serverConfig_.certificatePath, serverConfig_.privateKeyPath};
}

bool Application::reload()
{
    config::ServerConfig fresh;
    auto files = watchedFiles();
    std::vector<io::FileStamp> loaded;
    try {
        fresh.loadServerConfig(*this, infoEvent);
        files = {fresh.certificatePath, fresh.privateKeyPath};
        loaded = CertificateWatcher::stampsOf(files);
        std::swap(serverConfig_, fresh);
        try {
            setUpTlsContext();
        } catch (...) {
            std::swap(serverConfig_, fresh);
            throw;
        }
    } catch (const std::exception& error) {
        // Watched as they were read: a half-finished renewal is tried again at its next
        // change, also when that change came while the files were read.
        if (loaded.empty())
            loaded = CertificateWatcher::stampsOf(files);
        certificateWatcher_.watch(files, std::move(loaded));
        announce(reloadFailedEvent,
            vformat("The configuration was not reloaded; the server goes on with the previous "
                    "one: {}",
                error.what()));
        reloadsFailed_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    reloadsDone_.fetch_add(1, std::memory_order_relaxed);
    certificateWatcher_.watch(files, std::move(loaded));

    const std::uint16_t listening = clientAcceptor_.port();
    if (serverConfig_.port != listening) {
        announce(portNotChangedEvent,
            vformat("The port {} takes effect at the next start; the server goes on with port {}.",
                serverConfig_.port, listening));
        serverConfig_.port = listening;
    }
    // The bound on incomplete packets is set once, at the start, like the port.
    serverConfig_.incompletePacketMemory = fresh.incompletePacketMemory;
    if (serverConfig_.monitor != fresh.monitor) {
        announce(portNotChangedEvent,
            vformat("The monitor setting ({}) takes effect at the next start; the monitor stays {}.",
                describeMonitor(serverConfig_.monitor), describeMonitor(fresh.monitor)));
        serverConfig_.monitor = fresh.monitor;
    }
    const auto validity = certificateValidity();
    announce(reloadedEvent,
        vformat("Reloaded the configuration: new connections get the certificate \"{}\", valid "
                "until {}.",
            validity.subject, ssl::formatUtc(validity.notAfter)));
    checkCertificateValidity(std::chrono::system_clock::now());
    statusShown_.clear();
    return true;
}

void Application::reloadOnRequest()
{
    service::notifyReloading();
    reload();
    service::notifyReady();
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
        reportActivity();
    if (due(nextExpiryCheck_, intervals_.expiryCheck))
        checkCertificateValidity(std::chrono::system_clock::now());
    if (due(nextStatus_, intervals_.status))
        updateStatus();
}

void Application::reportActivity()
{
    const auto activity = connectionCounters_.take();
    if (activity.empty())
        return;
    std::vector<service::LogField> fields {
        {"CONNECTIONS_ACCEPTED", std::to_string(activity.accepted)},
        {"CLIENTS_REGISTERED", std::to_string(activity.registered)},
        {"CLIENTS_CONNECTED", std::to_string(connectionCounters_.connectedClients())}};
    for (std::size_t cause = 0; cause < server::connectionEndCount; ++cause) {
        fields.push_back({std::string(server::connectionEndNames[cause].field),
            std::to_string(activity.ended[cause])});
    }
    announce(activitySummaryEvent, describeActivity(activity), std::move(fields));
}

void Application::updateStatus()
{
    if (!service::isRunningAsService())
        return;
    const auto clients = connectionCounters_.connectedClients();
    std::string status = vformat("{} connected; certificate valid until {}",
        plural(clients, "client", "clients"), ssl::formatUtc(certificateValidity().notAfter));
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
}

void Application::addProxy(net::EventSocket connection)
{
    if (!connection.isValid()) {
        return;
    }
    connectionCounters_.accepted();
    const std::string address = connection.socket().peerAddress();
    // Near the limit of descriptors or threads. Closed here, a connection costs microseconds
    // and no thread, so the backlog drains faster than one host refills it, and the others'
    // connections are not dropped from a full backlog; room is made for those.
    if (server::mustMakeRoom(proxies_.size(), handshakeSlots_.size(), connectionLimit_)) {
        if (handshakeSlots_.holdsTheMost(address)) {
            connectionCounters_.ended(server::ConnectionEnd::Refused);
            return;
        }
        handshakeSlots_.evictOne();
    }
    auto proxy = std::make_shared<server::Proxy>(*this, chrono::now);
    proxy->status().setPeerAddress(address);
    proxy->holdHandshakeSlot(handshakeSlots_.add(address, proxy));
    auto entry = proxies_.add(proxy);
    try {
        // If the thread cannot start, the entry, already moved into its arguments, takes the
        // proxy off the list again.
        proxy->start(std::move(connection), std::move(entry));
    } catch (const std::system_error& error) {
        connectionCounters_.ended(server::ConnectionEnd::Refused);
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
