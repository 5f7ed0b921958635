#include "server/proxy.h"

#include "server/client_connection.h"
#include "server/commands.h"
#include "server/server_info_jobs.h"
#include "utils/format.h"
#include "utils/thread_stack.h"

#include <exception>
#include <stdexcept>

namespace vardune::server {

Proxy::Proxy(app::Application& application)
    : application_(application)
{
}

Proxy::~Proxy()
{
    // The last reference may be dropped on the connection thread itself, as its final step.
    if (thread_.joinable())
        thread_.detach();
}

void Proxy::start(net::EventSocket&& socket, app::ProxyListEntry&& entry)
{
    try {
        thread_ = std::jthread(
            [this](
                std::stop_token stopToken, net::EventSocket accepted, app::ProxyListEntry listed) {
                run(std::move(stopToken), std::move(accepted), std::move(listed));
            },
            std::move(socket), std::move(entry));
    } catch (...) {
        // Listed proxies may have been handed jobs already; no thread will run them.
        closeJobs();
        throw;
    }
}

void Proxy::requestStop()
{
    thread_.request_stop();
    wakeUpSignal_.requestStop();
}

void Proxy::join()
{
    if (thread_.joinable())
        thread_.join();
}

void Proxy::postJob(std::unique_ptr<ConnectionJobBase> job)
{
    {
        std::lock_guard lock(jobMutex_);
        if (acceptingJobs_) {
            jobQueue_.push_back(std::move(job));
            job = nullptr;
        }
    }
    if (job == nullptr) {
        wakeUpSignal_.requestStop();
        return;
    }
    // Outside the lock: abandoning a GetConnectionInfo may complete a request whose
    // response is posted back to this very proxy.
    job->abandon(*this);
}

void Proxy::closeJobs() noexcept
{
    std::deque<std::unique_ptr<ConnectionJobBase>> abandoned;
    {
        std::lock_guard lock(jobMutex_);
        acceptingJobs_ = false;
        abandoned.swap(jobQueue_);
    }
    for (auto& job : abandoned) {
        try {
            job->abandon(*this);
        } catch (const std::exception&) {
        }
        job.reset();
    }
}

void Proxy::connectionEnded()
{
    closeJobs();
    abandonResponseHandlers();
    discardOutgoing();
}

void Proxy::run(std::stop_token stopToken, net::EventSocket socket, app::ProxyListEntry entry)
{
    try {
        auto self = shared_from_this();
        ClientConnection connection(stopToken, std::move(self), std::move(socket));
        connection.establish();
        if (!stopToken.stop_requested()) {
            clientName_ = connection.clientName();
            // The handshake went far deeper than the loop ever will; from here the connection
            // mostly idles, and those pages would stay with it.
            tools::releaseUnusedStack();
            restartTimers();
            mainLoop(stopToken, connection);
        }
    } catch (const std::exception&) {
        // A failure ends this connection only; the client sees its connection closed.
    }
    // Also when no ClientConnection was built (the TLS handshake failed): jobs that reach
    // the proxy from now on are abandoned, so the requests that counted on them complete.
    closeJobs();
    // The entry goes last: it may hold the last reference to this proxy.
    {
        [[maybe_unused]] auto last = std::move(entry);
    }
}

void Proxy::mainLoop(std::stop_token stopToken, ClientConnection& connection)
{
    auto& channel = connection.channel();
    for (;;) {
        if (stopToken.stop_requested())
            return;
        wakeUpSignal_.reset();
        runJobs();
        receiveAndDispatch(channel);
        sendNextQueued(channel);
        sendHeartbeatIfDue(channel);
        const auto [kind, time] = nextTimer();
        const auto status = channel.pump(wakeUpSignal_, time);
        if (stopToken.stop_requested())
            return;
        if (status != messaging::ChannelStatus::TimedOut)
            continue;
        if (kind == messaging::TimerKind::HeartbeatReceive)
            throw std::runtime_error(vformat("lost heartbeat with the client {}", clientName_));
        if (kind == messaging::TimerKind::ResponseTimeout)
            throw std::runtime_error(
                vformat("no response received from the client {}", clientName_));
    }
}

void Proxy::runJobs()
{
    for (;;) {
        std::unique_ptr<ConnectionJobBase> job;
        {
            std::lock_guard lock(jobMutex_);
            if (jobQueue_.empty())
                return;
            job = std::move(jobQueue_.front());
            jobQueue_.pop_front();
        }
        job->run(*this);
    }
}

void Proxy::handleRequest(std::int32_t commandId, std::uint64_t requestId, cbor::Decoder&)
{
    if (commandId != serverInfoCommand)
        throw std::runtime_error("unexpected request received from the peer");
    application_.postJob(std::make_unique<GetServerInfoRequest>(requestId, weak_from_this()));
}

void Proxy::handleNotification(std::int32_t commandId, cbor::Decoder&)
{
    if (commandId != heartbeatCommandId)
        throw std::runtime_error("unexpected notification received from the peer");
}

} // namespace vardune::server
