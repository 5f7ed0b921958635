/*
 * Builds and parses message envelopes and runs the message traffic of one connection over a packet
 * port. An outgoing message waits in the queue together with its optional response handler; when
 * the port is idle, the handler moves into the map under the request's number and the bytes go to
 * the port. A received response finds its handler there by the same number. Sending and receiving
 * push back the two heartbeat timers, and each handler carries its own deadline from the queue
 * into the map.
 */
#include "messaging/message_dispatcher.h"

#include "utils/base/errors.h"
#include "utils/base/stream.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vardune::messaging {

MessageHeader decodeMessageHeader(std::span<const std::byte> packet)
{
    io::MemoryInputStream stream(packet);
    cbor::Decoder decoder(stream);
    MessageHeader header;
    header.commandId = decoder.readSignedIntegral<std::int32_t>();
    header.type = decoder.readSignedIntegral<std::int32_t>();
    if (decoder.dataType() == cbor::DataType::Null) {
        decoder.read(cbor::NullTag {});
    } else {
        // The number is either null or unsigned, as the constructor of OutgoingMessage writes it.
        // Whether a message type may go without one is decided in receiveAndDispatch.
        header.id = decoder.readUnsignedIntegral<std::uint64_t>();
    }
    // Whatever follows the three envelope items, not decoded yet and possibly empty.
    header.body = stream.remainingData();
    return header;
}

OutgoingMessage::OutgoingMessage(
    std::int32_t commandId, MessageType type, std::optional<std::uint64_t> id)
    : id_(id)
{
    encoder_.writeSignedIntegral(commandId);
    encoder_.writeSignedIntegral(static_cast<std::int32_t>(type));
    if (id_) {
        encoder_.writeUnsignedIntegral(*id_);
    } else {
        encoder_.write(cbor::NullTag {});
    }
}

// The encoder is made anew on this object's stream, since the other one refers to the stream left
// behind. The bytes encoded so far travel with the stream.
OutgoingMessage::OutgoingMessage(OutgoingMessage&& other) noexcept
    : tools::Unique(std::move(other))
    , id_(other.id_)
    , stream_(std::move(other.stream_))
    , encoder_(stream_)
{
}

OutgoingMessage& OutgoingMessage::operator=(OutgoingMessage&& other) noexcept
{
    id_ = other.id_;
    // The encoder needs no change, as it is already bound to this object's stream, which now holds
    // the other's bytes.
    stream_ = std::move(other.stream_);
    return *this;
}

// Both times are computed through the clock member, which must therefore stay declared before
// them.
MessageDispatcher::MessageDispatcher(chrono::Clock clock)
    : clock_(std::move(clock))
    , nextHeartbeatTime_(now() + heartbeatInterval)
    , receiveDeadline_(now() + receiveTimeout)
{
}

MessageDispatcher::~MessageDispatcher() = default;

OutgoingMessage MessageDispatcher::startRequest(std::int32_t commandId)
{
    return OutgoingMessage(commandId, MessageType::Request, nextRequestId_++);
}

OutgoingMessage MessageDispatcher::startResponse(std::int32_t commandId, std::uint64_t requestId)
{
    return OutgoingMessage(commandId, MessageType::Response, requestId);
}

void MessageDispatcher::sendMessage(
    OutgoingMessage&& message, std::unique_ptr<InternalResponseHandler> handler)
{
    if (handler) {
        handler->deadline_ = now() + handler->timeout_;
    }
    // Read before the move empties the message. The same amount is subtracted when the entry
    // leaves the queue, so the size must not change in between.
    const std::size_t size = message.size();
    outgoingMessages_.push_back(Entry {std::move(message), std::move(handler)});
    queuedBytes_ += size;
}

void MessageDispatcher::receiveAndDispatch(PacketPort& channel)
{
    // Kept in a local for the whole call, because the header's body and the decoders below only
    // view these bytes.
    const std::optional<tools::RawVector<std::byte>> packet = channel.takePacket();
    if (!packet) {
        return;
    }
    const MessageHeader header = decodeMessageHeader(*packet);
    // Any message proves the peer alive, whatever it turns out to be.
    receiveDeadline_ = now() + receiveTimeout;

    switch (header.type) {
    case static_cast<std::int32_t>(MessageType::Request): {
        io::MemoryInputStream stream(header.body);
        cbor::Decoder decoder(stream);
        if (!header.id) {
            throwCorruptDataError("received a request message without the command ID");
        }
        handleRequest(header.commandId, *header.id, decoder);
        break;
    }
    case static_cast<std::int32_t>(MessageType::Response): {
        if (!header.id) {
            throwCorruptDataError("received a request message without command ID");
        }
        const auto found = responseHandlers_.find(*header.id);
        if (found == responseHandlers_.end()) {
            // A second response to the same request ends here too, as the first one removed the
            // handler.
            throwCorruptDataError("unknown response received from the client");
        }
        // The handler may queue new messages, which leaves the map alone, but it must not cause
        // entries to be added or removed here, since the iterator is used again for the erase. If
        // it throws, its entry stays and abandonResponseHandlers still reaches it.
        found->second->handleResponse(header.body);
        responseHandlers_.erase(found);
        break;
    }
    case static_cast<std::int32_t>(MessageType::Notification): {
        io::MemoryInputStream stream(header.body);
        cbor::Decoder decoder(stream);
        handleNotification(header.commandId, decoder);
        break;
    }
    default:
        throwCorruptDataError("unknown packet type received");
    }
}

void MessageDispatcher::sendNextQueued(PacketPort& channel)
{
    if (outgoingMessages_.empty() || !channel.isIdle()) {
        return;
    }
    Entry entry = std::move(outgoingMessages_.front());
    outgoingMessages_.pop_front();
    // Must come before takeData below, after which the message reports a size of 0.
    queuedBytes_ -= entry.message.size();

    // Registered before the port gets the bytes, so a response cannot arrive ahead of its handler.
    if (entry.handler) {
        if (!entry.message.id()) {
            throw std::logic_error("internal error: tried to send a malformed message with the "
                                   "response handler, but without the command ID");
        }
        const auto [position, inserted]
            = responseHandlers_.try_emplace(*entry.message.id(), std::move(entry.handler));
        if (!inserted) {
            throw std::logic_error("internal error: response handler with duplicate ID");
        }
    }
    channel.assignPacket(entry.message.takeData());
    // Any message counts as a sign of life: one handed over at 10 s moves the next heartbeat to 70
    // s.
    nextHeartbeatTime_ = now() + heartbeatInterval;
}

void MessageDispatcher::sendHeartbeatIfDue(PacketPort& channel)
{
    if (now() < nextHeartbeatTime_ || !channel.isIdle()) {
        return;
    }
    // Goes straight to the port without entering the queue, so queuedBytes_ is not touched.
    OutgoingMessage heartbeat(heartbeatCommandId, MessageType::Notification, std::nullopt);
    channel.assignPacket(heartbeat.takeData());
    nextHeartbeatTime_ = now() + heartbeatInterval;
}

std::pair<TimerKind, chrono::TimePoint> MessageDispatcher::nextTimer() const
{
    return nextTimer(nextHeartbeatTime_);
}

std::pair<TimerKind, chrono::TimePoint> MessageDispatcher::nextTimer(const PacketPort& channel) const
{
    return nextTimer(channel.isIdle() ? nextHeartbeatTime_ : chrono::TimePoint::max());
}

std::pair<TimerKind, chrono::TimePoint> MessageDispatcher::nextTimer(
    chrono::TimePoint heartbeatTime) const
{
    chrono::TimePoint responseDeadline = chrono::TimePoint::max();
    for (const auto& [id, handler] : responseHandlers_) {
        responseDeadline = std::min(responseDeadline, handler->deadline_);
    }
    // A request still queued has its time running too.
    for (const auto& entry : outgoingMessages_) {
        if (entry.handler) {
            responseDeadline = std::min(responseDeadline, entry.handler->deadline_);
        }
    }
    // The comparisons are strict, so on a tie the earlier kind stays. With a heartbeat due at 60
    // s, the receive deadline at 300 s and a response deadline at 45 s, the result is
    // ResponseTimeout at 45 s.
    std::pair<TimerKind, chrono::TimePoint> next {TimerKind::HeartbeatSend, heartbeatTime};
    if (receiveDeadline_ < next.second) {
        next = {TimerKind::HeartbeatReceive, receiveDeadline_};
    }
    if (responseDeadline < next.second) {
        next = {TimerKind::ResponseTimeout, responseDeadline};
    }
    return next;
}

// Starts both heartbeat periods afresh from now; the deadlines of response handlers stay as they
// are.
void MessageDispatcher::restartTimers()
{
    nextHeartbeatTime_ = now() + heartbeatInterval;
    receiveDeadline_ = now() + receiveTimeout;
}

void MessageDispatcher::abandonResponseHandlers()
{
    // Emptied first, so that no handler can be abandoned twice even if one of them throws.
    auto handlers = std::exchange(responseHandlers_, {});
    for (auto& [id, handler] : handlers) {
        handler->abandon();
    }
}

void MessageDispatcher::discardOutgoing()
{
    // Each entry is out of the queue before its handler is abandoned, so an exception cannot lead
    // to a second call. A message queued by a handler meanwhile is dropped by the same loop.
    while (!outgoingMessages_.empty()) {
        Entry entry = std::move(outgoingMessages_.front());
        outgoingMessages_.pop_front();
        queuedBytes_ -= entry.message.size();
        if (entry.handler) {
            entry.handler->abandon();
        }
    }
}

} // namespace vardune::messaging
