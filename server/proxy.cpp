#include "server/proxy.h"

#include "server/client_connection.h"
#include "server/commands.h"
#include "server/connection_counters.h"
#include "server/server_info_jobs.h"
#include "utils/base/errors.h"
#include "utils/base/format.h"
#include "utils/thread/thread_stack.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace vardune::server {
namespace {

constexpr chrono::Ticks quietBeforeStackRelease = std::chrono::seconds(1);

} // namespace

Proxy::Proxy(app::Application& application, chrono::Clock clock)
    : MessageDispatcher(std::move(clock))
    , application_(application)
    , status_(std::chrono::system_clock::now())
{
}

Proxy::~Proxy() = default;

void Proxy::start(net::EventSocket&& socket, app::ProxyListEntry&& entry)
{
    {
        std::lock_guard lock(runningMutex_);
        running_ = true;
    }
    try {
        // The task's own reference keeps the proxy alive until its end is signalled.
        application_.connectionThreads().start(
            [self = shared_from_this(), accepted = std::move(socket),
                listed = std::move(entry)]() mutable noexcept {
                self->run(self->stopSource_.get_token(), std::move(accepted), std::move(listed));
                std::lock_guard lock(self->runningMutex_);
                self->running_ = false;
                self->runEnded_.notify_all();
            });
    } catch (...) {
        {
            std::lock_guard lock(runningMutex_);
            running_ = false;
        }
        // Listed proxies may have been handed jobs already; no thread will run them.
        closeJobs();
        throw;
    }
}

void Proxy::requestStop()
{
    stopSource_.request_stop();
    wakeUpSignal_.requestStop();
}

void Proxy::join()
{
    std::unique_lock lock(runningMutex_);
    runEnded_.wait(lock, [&] { return !running_; });
}

void Proxy::postJob(std::unique_ptr<ConnectionJobBase> job)
{
    // Abandoning a GetConnectionInfo may complete a request whose response is posted back to
    // this very proxy: the queue abandons outside its lock.
    if (jobs_.post(
            std::move(job), [this](ConnectionJobBase& abandoned) { abandoned.abandon(*this); }))
        wakeUpSignal_.requestStop();
}

void Proxy::openJobs()
{
    jobs_.open();
}

void Proxy::closeJobs() noexcept
{
    jobs_.close([this](ConnectionJobBase& job) { job.abandon(*this); });
}

void Proxy::connectionEnded()
{
    closeJobs();
    abandonResponseHandlers();
    discardOutgoing();
}

void Proxy::run(std::stop_token stopToken, net::EventSocket socket, app::ProxyListEntry entry)
{
    const auto acceptedAt = now();
    const std::string address = socket.socket().peerAddress();
    // What a failure means depends on how far the connection got.
    auto cause = ConnectionEnd::TlsHandshakeFailed;
    try {
        auto self = shared_from_this();
        ClientConnection connection(stopToken, std::move(self), std::move(socket));
        cause = ConnectionEnd::HandshakeFailed;
        connection.establish();
        if (!stopToken.stop_requested()) {
            restartTimers();
            cause = ConnectionEnd::OtherFailure;
            mainLoop(stopToken, connection.channel());
            cause = ConnectionEnd::ClientClosed;
        }
    } catch (const ConnectionEndError& error) {
        cause = error.cause();
    } catch (const std::exception& error) {
        // A failure ends this connection only; the client sees its connection closed.
        if (cause == ConnectionEnd::OtherFailure && dynamic_cast<const ConnectionClosed*>(&error))
            cause = ConnectionEnd::ClientClosed;
    }
    // Stopped from outside: by the server's stop, or turned away to make room near the limit.
    if (stopToken.stop_requested())
        cause = application_.stopping() ? ConnectionEnd::ServerStopped : ConnectionEnd::Refused;
    application_.connectionEnded({.cause = cause,
        .address = address,
        .clientName = clientName_,
        .clientUuid = clientUuid_,
        .duration = now() - acceptedAt});
    // Also when no ClientConnection was built (the TLS handshake failed): jobs that reach
    // the proxy from now on are abandoned, so the requests that counted on them complete.
    closeJobs();
    handshakeSlot_.release();
    // The proxy leaves the list last, once nothing of the connection is left.
    {
        [[maybe_unused]] auto last = std::move(entry);
    }
}

void Proxy::mainLoop(std::stop_token stopToken, messaging::PacketChannel& channel)
{
    // The handshake went far deeper into the stack than the loop ever will. A connection that
    // stays gives those pages back once it has been quiet for a moment; one that ends at once
    // does not pay for it.
    auto releaseStackAt = now() + quietBeforeStackRelease;
    for (;;) {
        if (stopToken.stop_requested())
            return;
        wakeUpSignal_.reset();
        runJobs();
        receiveAndDispatch(channel);
        startServerInfo(channel);
        sendNextQueued(channel);
        sendHeartbeatIfDue(channel);
        // The client ended its side: once it has every answer, the connection ends normally.
        if (channel.inputEnded() && answeredEverything(channel))
            return;
        channel.pauseInput(outputBacklog(channel) > maxOutputBacklog
            || heldServerInfoRequests_.size() >= maxHeldServerInfoRequests);

        const auto [kind, time] = nextTimer(channel);
        const auto progress = channel.lastOutputProgress();
        const auto stallDeadline = progress ? *progress + sendStallTimeout : time;
        const auto inputProgress = channel.lastInputProgress();
        const auto packetDeadline
            = inputProgress ? *inputProgress + packetStallTimeout : chrono::TimePoint::max();
        const auto deadline = std::min({time, stallDeadline, releaseStackAt, packetDeadline});
        const auto status = channel.pump(wakeUpSignal_, deadline);
        publishTransferred(channel);
        if (stopToken.stop_requested())
            return;
        // The clock decides what is due, not the wait: a clock moved by hand has not
        // necessarily reached the deadline when the wait for it runs out.
        if (status != messaging::ChannelStatus::TimedOut || now() < deadline)
            continue;
        if (releaseStackAt <= now()) {
            // What OpenSSL keeps per thread (chiefly its random generators, kilobytes) served
            // the handshake; a thread that serves short connections one after another keeps
            // it, an idle connection gives it back.
            OPENSSL_thread_stop();
            tools::releaseUnusedStack();
            releaseStackAt = chrono::TimePoint::max();
            continue;
        }
        if (packetDeadline <= now())
            throw std::runtime_error(
                vformat("the client {} stopped sending in the middle of a packet", clientName_));
        if (stallDeadline < time)
            throw ConnectionEndError(ConnectionEnd::OutputNotRead,
                vformat("the client {} does not read what is sent to it", clientName_));
        if (kind == messaging::TimerKind::HeartbeatReceive)
            throw ConnectionEndError(
                ConnectionEnd::Silent, vformat("lost heartbeat with the client {}", clientName_));
        if (kind == messaging::TimerKind::ResponseTimeout)
            throw ConnectionEndError(ConnectionEnd::PingUnanswered,
                vformat("no response received from the client {}", clientName_));
    }
}

void Proxy::startServerInfo(const messaging::PacketChannel& channel)
{
    if (serverInfoInFlight_ || heldServerInfoRequests_.empty()
        || outputBacklog(channel) > maxOutputBacklog)
        return;
    const std::uint64_t requestId = heldServerInfoRequests_.front();
    heldServerInfoRequests_.pop_front();
    serverInfoInFlight_ = true;
    requestServerInfo(requestId);
}

void Proxy::requestServerInfo(std::uint64_t requestId)
{
    application_.postJob(std::make_unique<GetServerInfoRequest>(requestId, weak_from_this()));
}

std::size_t Proxy::outputBacklog(const messaging::PacketChannel& channel) const noexcept
{
    return queuedBytes() + channel.unsentBytes();
}

bool Proxy::answeredEverything(const messaging::PacketChannel& channel) const noexcept
{
    return !serverInfoInFlight_ && heldServerInfoRequests_.empty() && !hasQueuedMessages()
        && channel.isIdle();
}

void Proxy::publishTransferred(messaging::PacketChannel& channel) noexcept
{
    status_.setTransferred(channel.socket().bytesReceived(), channel.socket().bytesSent());
}

void Proxy::runJobs()
{
    jobs_.runAll([this](ConnectionJobBase& job) { job.run(*this); });
}

void Proxy::handleRequest(std::int32_t commandId, std::uint64_t requestId, cbor::Decoder&)
{
    if (commandId != serverInfoCommand)
        throw std::runtime_error("unexpected request received from the peer");
    application_.requestCounters().serverInfoRequests.fetch_add(1, std::memory_order_relaxed);
    // Started by the loop, one at a time, in the order the requests arrived.
    heldServerInfoRequests_.push_back(requestId);
}

void Proxy::handleNotification(std::int32_t commandId, cbor::Decoder&)
{
    if (commandId != heartbeatCommandId)
        throw std::runtime_error("unexpected notification received from the peer");
}

} // namespace vardune::server
