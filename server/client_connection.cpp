#include "server/client_connection.h"

#include "net/tls_socket.h"
#include "server/commands.h"
#include "server/handshake_request.h"
#include "server/ping_jobs.h"
#include "server/proxy.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <variant>

namespace vardune::server {
namespace {

// The handshake waits on the wake-up signal, which only a stop should set before the
// handshake (no job is queued until then); any other wake-up must neither end the
// handshake early nor count as a stop.
bool stopRequestedAfterWakeUp(const std::stop_token& stopToken, io::StopSource& wakeUpSignal)
{
    // Reset before looking at the token: requestStop sets the token before the signal, so a
    // stop whose signal this reset cleared is seen by the check. A stop leaves the signal
    // set for the waits that follow.
    wakeUpSignal.reset();
    if (!stopToken.stop_requested())
        return false;
    wakeUpSignal.requestStop();
    return true;
}

messaging::PacketChannel acceptTls(const std::stop_token& stopToken, io::StopSource& wakeUpSignal,
    SSL_CTX* context, net::EventSocket&& socket, const chrono::Clock& clock)
{
    net::TlsSocket tls(std::move(socket), context, clock);
    const auto deadline = clock() + tlsAcceptTimeout;
    for (;;) {
        // The deadline is seconds away: never too far to count.
        tls.accept(wakeUpSignal, chrono::timeUntil(deadline, clock()).value());
        if (SSL_is_init_finished(tls.ssl()) || stopRequestedAfterWakeUp(stopToken, wakeUpSignal))
            break;
    }
    return messaging::PacketChannel(std::move(tls), clock);
}

} // namespace

ClientConnection::ClientConnection(
    std::stop_token stopToken, std::shared_ptr<Proxy> proxy, net::EventSocket&& socket)
    : stopToken_(std::move(stopToken))
    , proxy_(std::move(proxy))
    , wakeUpSignal_(proxy_->wakeUpSignal_)
    , channel_(acceptTls(stopToken_, wakeUpSignal_, proxy_->application_.tlsContext().get(),
          std::move(socket), proxy_->clock()))
{
    channel_.setIncomingLimit(maxHandshakeRequestSize);
    channel_.setPacketMemory(proxy_->application_.packetMemory(), wakeUpSignal_);
    proxy_->status_.setStage(ConnectionStage::ProtocolHandshake);
    proxy_->publishTransferred(channel_);
}

ClientConnection::~ClientConnection()
{
    proxy_->connectionEnded();
    if (isRegistered()) {
        registration_ = app::ClientRegistration();
        proxy_->application_.connectionCounters().disconnected();
    }
}

void ClientConnection::establish()
{
    if (stopToken_.stop_requested() || !handshake() || stopToken_.stop_requested())
        return;
    if (!pingRegisteredConnections())
        return;
    registration_ = proxy_->application_.registerClient(clientUuid_, proxy_);
    proxy_->application_.connectionCounters().registered();
    proxy_->status_.setStage(ConnectionStage::Registered);
    proxy_->publishTransferred(channel_);
}

bool ClientConnection::handshake()
{
    const auto receiveDeadline = proxy_->now() + handshakeTimeout;
    std::vector<std::byte> packet;
    for (;;) {
        auto received = channel_.receivePacket(wakeUpSignal_, receiveDeadline);
        if (auto* bytes = std::get_if<std::vector<std::byte>>(&received)) {
            packet = std::move(*bytes);
            // The response's send may read the client's next frame already.
            channel_.setIncomingLimit(messaging::maxPacketSize);
            break;
        }
        if (std::get<messaging::ChannelStatus>(received) == messaging::ChannelStatus::TimedOut)
            throw std::runtime_error("no handshake request received within the timeout");
        if (stopRequestedAfterWakeUp(stopToken_, wakeUpSignal_))
            return false;
    }

    auto response = answerHandshake(messaging::decodeMessageHeader(packet));
    // Identified: from now on this connection is asked for its information, and answers it
    // with its name, also while it waits for the ping of its predecessors.
    proxy_->clientName_ = clientName_;
    proxy_->clientUuid_ = clientUuid_;
    proxy_->status_.identify(clientName_, clientUuid_);
    proxy_->openJobs();
    proxy_->handshakeSlot_.release();
    const auto sendDeadline = proxy_->now() + handshakeTimeout;
    // A wake-up that interrupts the send leaves the rest of the frame to the loop's pump.
    if (channel_.sendPacket(response.takeData(), wakeUpSignal_, sendDeadline)
        == messaging::ChannelStatus::TimedOut)
        throw std::runtime_error("failed to send the handshake response within the timeout");
    return true;
}

messaging::OutgoingMessage ClientConnection::answerHandshake(const messaging::MessageHeader& header)
{
    auto request = decodeHandshakeRequest(header);
    clientName_ = std::move(request.clientName);
    clientUuid_ = request.clientUuid;

    auto response = proxy_->startResponse(handshakeCommand, request.requestId);
    response.encoder().writeSignedIntegral(std::int64_t {0});
    return response;
}

bool ClientConnection::pingRegisteredConnections()
{
    // Sent from this thread, not through the worker: the snapshot is as current either way.
    // A client without earlier connections, the common case, costs only the look-up; the
    // snapshot is let go before the wait, which may last the pinged connections' 2 s.
    auto predecessors = proxy_->application_.proxiesForClient(clientUuid_);
    if (predecessors.empty())
        return true;
    proxy_->status_.setStage(ConnectionStage::WaitingForPing);
    proxy_->application_.requestCounters().pingsSent.fetch_add(
        predecessors.size(), std::memory_order_relaxed);
    auto completion = multicastPing(predecessors, proxy_);
    predecessors.clear();
    // The wait serves this connection's own jobs: every server-information request counts on
    // its answer, and none may wait for the predecessors' pings. The completion wakes the
    // signal after it is ready, so a reset before the look at the future loses nothing.
    for (;;) {
        if (stopRequestedAfterWakeUp(stopToken_, wakeUpSignal_))
            return false;
        proxy_->runJobs();
        if (completion.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            break;
        wakeUpSignal_.waitFor(std::chrono::hours(1));
    }
    completion.get();
    return true;
}

} // namespace vardune::server
