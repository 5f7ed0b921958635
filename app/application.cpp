#include "app/application.h"

#include "server/proxy.h"
#include "utils/console.h"
#include "utils/event_log.h"
#include "utils/instance_lock.h"
#include "utils/socket.h"
#include "utils/terminate_handler.h"
#include "utils/thread_stack.h"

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

} // namespace

Application::Application(const CommandLine& commandLine)
    : commandLine_(commandLine)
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
    // What the process holds besides its connections (listener, log, lock, standard
    // streams), and the connections that are being closed to make room.
    const std::size_t limit = network::connectionLimit();
    connectionsBeforeEviction_ = limit - std::min(limit, std::max<std::size_t>(64, limit / 16));
    tools::setThreadStackSize(threadStackSize);
    instanceLock = service::lockInstance("CorvaneServerMutex");
    service::notifyStarting();
    serverConfig_.loadServerConfig();
    clientAcceptor_.setPort(serverConfig_.port);
    packetMemory_.setLimit(
        serverConfig_.incompletePacketMemory.value_or(messaging::PacketMemory::defaultLimit()));
    service::notifyStarting();
    setUpTlsContext();
    service::notifyStarting();
}

void Application::run()
{
    // The worker runs before the first connection can be accepted.
    worker_.start();
    clientAcceptor_.start();
    service::TerminateHandler::wait();
    stop();
    io::writeConsole(stdout, "Corvane server shut down by user\n");
    service::log(shutdownEvent, "The Corvane server was shut down by an administrator.");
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
    service::TerminateHandler::terminate();
}

void Application::addProxy(net::EventSocket connection)
{
    if (!connection.isValid()) {
        return;
    }
    const std::string address = connection.socket().peerAddress();
    // Near the limit of descriptors or threads. Closed here, a connection costs microseconds
    // and no thread, so the backlog drains faster than one host refills it, and the others'
    // connections are not dropped from a full backlog; room is made for those.
    if (proxies_.size() >= connectionsBeforeEviction_) {
        if (handshakeSlots_.holdsTheMost(address)) {
            return;
        }
        handshakeSlots_.evictOne();
    }
    auto proxy = std::make_shared<server::Proxy>(*this);
    proxy->holdHandshakeSlot(handshakeSlots_.add(address, proxy));
    auto entry = proxies_.add(proxy);
    try {
        // If the thread cannot start, the entry, already moved into its arguments, takes the
        // proxy off the list again.
        proxy->start(std::move(connection), std::move(entry));
    } catch (const std::system_error& error) {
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
