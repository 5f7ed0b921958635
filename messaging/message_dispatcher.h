#pragma once

#include "messaging/buffer_output_stream.h"
#include "messaging/packet_port.h"
#include "utils/base/clock.h"
#include "utils/base/mixins.h"
#include "utils/codec/cbor.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

namespace vardune::messaging {

enum class MessageType : std::int32_t { Request = 0, Response = 1, Notification = 2 };

// The envelope of one received packet. `body` views the packet, which must outlive it.
struct MessageHeader {
    std::int32_t commandId = 0;
    std::int32_t type = 0; // not yet checked against MessageType
    std::optional<std::uint64_t> id;
    std::span<const std::byte> body;
};

// Throws the corrupt-data error when the three envelope items are missing or mistyped.
MessageHeader decodeMessageHeader(std::span<const std::byte> packet);

// A message under construction: its envelope is written; the caller adds the body through
// the encoder and hands it to MessageDispatcher::sendMessage. Movable, not copyable.
class OutgoingMessage : public tools::Unique {
public:
    OutgoingMessage(std::int32_t commandId, MessageType type, std::optional<std::uint64_t> id);
    OutgoingMessage(OutgoingMessage&& other) noexcept;
    OutgoingMessage& operator=(OutgoingMessage&& other) noexcept;
    ~OutgoingMessage() = default;

    const std::optional<std::uint64_t>& id() const noexcept { return id_; }
    cbor::Encoder& encoder() noexcept { return encoder_; }
    tools::RawVector<std::byte> takeData() { return stream_.takeData(); }
    // Bytes encoded so far, envelope included.
    std::size_t size() const noexcept { return stream_.bytesWritten(); }

private:
    std::optional<std::uint64_t> id_;
    cborHelpers::BufferOutputStream stream_;
    cbor::Encoder encoder_ {stream_};
};

// Waits for the response to one request. Its deadline is set when the request is queued
// (sendMessage time plus `timeout`), so a peer that does not read cannot hold it off by
// keeping the request from reaching the writer.
class InternalResponseHandler : public tools::Unique {
public:
    explicit InternalResponseHandler(chrono::Ticks timeout) noexcept
        : timeout_(timeout)
    {
    }
    virtual ~InternalResponseHandler() = default;

    // The body is valid only during the call. An exception leaves the handler registered.
    virtual void handleResponse(std::span<const std::byte> body) = 0;
    // No response will come: the connection ends.
    virtual void abandon() = 0;

    chrono::Ticks timeout() const noexcept { return timeout_; }
    chrono::TimePoint deadline() const noexcept { return deadline_; }

private:
    friend class MessageDispatcher;

    chrono::Ticks timeout_;
    chrono::TimePoint deadline_ = chrono::TimePoint::min();
};

// Which of the dispatcher's timers runs out next; the order breaks ties.
enum class TimerKind { HeartbeatSend = 0, HeartbeatReceive = 1, ResponseTimeout = 2 };

// Numbers, queues, routes and times the messages of one connection. It does no I/O: its
// owner's loop calls, in this order, receiveAndDispatch, sendNextQueued,
// sendHeartbeatIfDue and nextTimer, then pumps the channel until the time of nextTimer.
// Used by the connection's thread only. The owner calls abandonResponseHandlers and then
// discardOutgoing when the connection ends; the destructor drops handlers without abandon.
class MessageDispatcher : public tools::DisableCopy {
public:
    static constexpr std::int32_t heartbeatCommandId = 4;
    static constexpr chrono::Ticks heartbeatInterval {600'000'000}; // 60 s
    static constexpr chrono::Ticks receiveTimeout {3'000'000'000}; // 300 s

    // Every time of the dispatcher is read from `clock`, the connection's.
    explicit MessageDispatcher(chrono::Clock clock);
    virtual ~MessageDispatcher();

    // A request numbered from 0 upwards on this connection.
    OutgoingMessage startRequest(std::int32_t commandId);
    static OutgoingMessage startResponse(std::int32_t commandId, std::uint64_t requestId);
    // Queues the message; a request whose response is wanted passes its handler, whose time
    // starts now.
    void sendMessage(
        OutgoingMessage&& message, std::unique_ptr<InternalResponseHandler> handler = nullptr);

    // Bytes of the messages queued and not yet handed to the writer.
    std::size_t queuedBytes() const noexcept { return queuedBytes_; }
    bool hasQueuedMessages() const noexcept { return !outgoingMessages_.empty(); }

    // Routes the channel's completed packet, if there is one. Envelope violations throw the
    // corrupt-data error; exceptions of the handlers pass through.
    void receiveAndDispatch(PacketPort& channel);
    // Hands the first queued message to the channel's writer when that is idle.
    void sendNextQueued(PacketPort& channel);
    // Sends a heartbeat after heartbeatInterval without sending, when the writer is idle.
    void sendHeartbeatIfDue(PacketPort& channel);

    std::pair<TimerKind, chrono::TimePoint> nextTimer() const;
    // What the owner waits for: a due heartbeat waits for a busy writer, and the end of the
    // write ends the wait anyway, so while the writer is busy the heartbeat is no deadline
    // (a past one would make every wait return at once).
    std::pair<TimerKind, chrono::TimePoint> nextTimer(const PacketPort& channel) const;
    void restartTimers();
    void abandonResponseHandlers();
    void discardOutgoing();

protected:
    // The decoder is positioned at the start of the body and valid only during the call.
    virtual void handleRequest(
        std::int32_t commandId, std::uint64_t requestId, cbor::Decoder& decoder)
        = 0;
    virtual void handleNotification(std::int32_t commandId, cbor::Decoder& decoder) = 0;

    chrono::TimePoint now() const { return clock_(); }
    const chrono::Clock& clock() const noexcept { return clock_; }

private:
    std::pair<TimerKind, chrono::TimePoint> nextTimer(chrono::TimePoint heartbeatTime) const;

    struct Entry {
        OutgoingMessage message;
        std::unique_ptr<InternalResponseHandler> handler;
    };

    chrono::Clock clock_;
    std::unordered_map<std::uint64_t, std::unique_ptr<InternalResponseHandler>> responseHandlers_;
    std::deque<Entry> outgoingMessages_;
    std::size_t queuedBytes_ = 0;
    chrono::TimePoint nextHeartbeatTime_;
    chrono::TimePoint receiveDeadline_;
    std::uint64_t nextRequestId_ = 0;
};

} // namespace vardune::messaging
