/*
 * Drives a MessageDispatcher without a network or real time. Tests queue messages and move a clock
 * variable, and a fake port records what the dispatcher sends and supplies what it receives.
 * Requests and notifications end up in the test dispatcher's list, responses in a HandlerLog that
 * survives the handler. The port stays busy after each assignment, so a test must free it before
 * the next message or heartbeat can leave.
 */
#include "messaging/message_dispatcher.h"

#include "frame_test_support.h"
#include "messaging/packet_writer.h"
#include "utils/base/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <limits>
#include <string>

namespace vardune::messaging {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The smallest step of the clock, used to stand just before a due time.
constexpr chrono::Ticks oneTick {1};

tools::RawVector<std::byte> packetOf(const Bytes& bytes)
{
    return tools::RawVector<std::byte>(std::span<const std::byte>(bytes));
}

Bytes bytesOf(const tools::RawVector<std::byte>& packet)
{
    return Bytes(packet.begin(), packet.end());
}

// The channel as the dispatcher sees it: incoming packets queued by the test, outgoing
// ones recorded; the writer stays busy after an assignment until the test frees it.
class FakePort final : public PacketPort {
public:
    std::optional<tools::RawVector<std::byte>> takePacket() override
    {
        if (incoming.empty()) {
            return std::nullopt;
        }
        // Copied out before pop_front, which destroys the element that front refers to.
        tools::RawVector<std::byte> packet = packetOf(incoming.front());
        incoming.pop_front();
        return packet;
    }
    void assignPacket(tools::RawVector<std::byte>&& payload) override
    {
        // A failed ASSERT returns from the function, so a packet assigned too early is reported
        // but not recorded.
        ASSERT_FALSE(busy) << "assigned while busy";
        sent.push_back(bytesOf(payload));
        busy = true;
    }
    bool isIdle() const override { return !busy; }

    std::deque<Bytes> incoming;
    std::vector<Bytes> sent;
    bool busy = false;
};

// What one handler call delivered. The first body item is decoded to show that the decoder stands
// right behind the envelope; a notification has no request id.
struct Received {
    std::int32_t commandId;
    std::optional<std::uint64_t> requestId;
    std::uint64_t firstItem;
};

class TestDispatcher final : public MessageDispatcher {
public:
    // The clock is captured by reference, so assigning to the caller's variable moves the
    // dispatcher's time. That variable must outlive the dispatcher.
    explicit TestDispatcher(const chrono::TimePoint& clock)
        : MessageDispatcher([&clock] { return clock; })
    {
    }

    std::vector<Received> received;

private:
    void handleRequest(
        std::int32_t commandId, std::uint64_t requestId, cbor::Decoder& decoder) override
    {
        received.push_back({commandId, requestId, decoder.readUnsignedIntegral<std::uint64_t>()});
    }
    void handleNotification(std::int32_t commandId, cbor::Decoder& decoder) override
    {
        received.push_back(
            {commandId, std::nullopt, decoder.readUnsignedIntegral<std::uint64_t>()});
    }
};

// Kept outside the handler because the dispatcher owns and destroys handlers. It must live until
// the last handleResponse or abandon call, the only places that touch it.
struct HandlerLog {
    std::vector<Bytes> responses;
    int abandoned = 0;
    bool failNext = false;
};

class RecordingHandler final : public InternalResponseHandler {
public:
    RecordingHandler(HandlerLog& log, chrono::Ticks timeout)
        : InternalResponseHandler(timeout)
        , log_(log)
    {
    }

    void handleResponse(std::span<const std::byte> body) override
    {
        // The exchange clears the flag, so just one response fails, and its body is not recorded.
        if (std::exchange(log_.failNext, false)) {
            throw std::runtime_error("handler failed");
        }
        log_.responses.emplace_back(body.begin(), body.end());
    }
    void abandon() override { ++log_.abandoned; }

private:
    HandlerLog& log_;
};

std::unique_ptr<InternalResponseHandler> handlerFor(HandlerLog& log, chrono::Ticks timeout = 2s)
{
    return std::make_unique<RecordingHandler>(log, timeout);
}

// Member order matters: start initializes clock, and the dispatcher holds a reference to clock, so
// both must be declared before it.
class MessageDispatcherTest : public ::testing::Test {
protected:
    chrono::TimePoint start {chrono::Ticks {1'000'000'000}};
    chrono::TimePoint clock = start;
    TestDispatcher dispatcher {clock};
    FakePort port;

    // Only queues the request; sendOne passes it to the port. The body item is written straight
    // behind the envelope, and without a log the request expects no response handler.
    void queueRequestWithBody(std::int32_t commandId, std::uint64_t item, HandlerLog* log = nullptr,
        chrono::Ticks timeout = 2s)
    {
        OutgoingMessage message = dispatcher.startRequest(commandId);
        message.encoder().writeUnsignedIntegral(item);
        dispatcher.sendMessage(std::move(message), log ? handlerFor(*log, timeout) : nullptr);
    }
    // Frees the writer first, then lets one queued message through. If one was sent, the port is
    // busy again afterwards.
    void sendOne()
    {
        port.busy = false;
        dispatcher.sendNextQueued(port);
    }
    // The port removes the packet before the dispatcher looks at it, so a packet that makes this
    // throw is not seen again by the next call.
    void receive(const Bytes& packet)
    {
        port.incoming.push_back(packet);
        dispatcher.receiveAndDispatch(port);
    }
};

// An envelope is command id, message type and request id as CBOR items. Values up to 23 take a
// single byte, so command 6, type 0 (request) and id 0 become 06 00 00. A heartbeat is command 4,
// type 2 (notification), with CBOR null (F6) in place of the id.
TEST_F(MessageDispatcherTest, EncodesEnvelopesInTheirShortestForm)
{
    dispatcher.sendMessage(dispatcher.startRequest(6));
    dispatcher.sendMessage(MessageDispatcher::startResponse(5, 7));
    sendOne();
    sendOne();
    EXPECT_EQ(
        port.sent, (std::vector<Bytes> {bytes({0x06, 0x00, 0x00}), bytes({0x05, 0x01, 0x07})}));

    // The last sendOne left the port busy, which would hold the heartbeat back.
    port.busy = false;
    clock = start + 10min;
    dispatcher.sendHeartbeatIfDue(port);
    ASSERT_EQ(port.sent.size(), 3u);
    EXPECT_EQ(port.sent[2], bytes({0x04, 0x02, 0xF6}));

    // The heartbeat as it leaves in its frame.
    PacketWriter writer;
    writer.assignPacket(packetOf(port.sent[2]));
    // An unlimited chunk size lets the peer accept whatever window it is offered.
    ChunkedPeer peer(std::numeric_limits<std::size_t>::max());
    const TransferFunction transfer = peer.writer();
    while (!writer.isIdle()) {
        writer.writeStep(transfer);
    }
    // The 03 is the payload length, followed by the three heartbeat bytes unchanged.
    EXPECT_EQ(peer.output(), bytes({0x56, 0x03, 0x04, 0x02, 0xF6}));
}

// Request ids count up from 0 for each dispatcher, and a handler is used up by its response.
TEST_F(MessageDispatcherTest, NumbersRequestsAndRoutesEachResponseToItsHandler)
{
    HandlerLog first;
    HandlerLog second;
    queueRequestWithBody(6, 10, &first);
    queueRequestWithBody(6, 11, &second);
    sendOne();
    sendOne();
    EXPECT_EQ(port.sent,
        (std::vector<Bytes> {bytes({0x06, 0x00, 0x00, 0x0A}), bytes({0x06, 0x00, 0x01, 0x0B})}));

    // The command id of a response is not looked at; items after the body are ignored.
    receive(bytes({0x18, 0x63, 0x01, 0x00, 0x2A, 0x2B}));
    // The bytes 18 63 encode command 99 although request 0 carried command 6, so the id alone
    // selects the handler. The handler gets the bytes behind the id undecoded.
    EXPECT_EQ(first.responses, std::vector<Bytes> {bytes({0x2A, 0x2B})});
    EXPECT_TRUE(second.responses.empty());

    try {
        // Request 1 is still waiting here, so the refusal comes from id 0 having been removed, not
        // from an empty table.
        receive(bytes({0x06, 0x01, 0x00}));
        ADD_FAILURE() << "second response accepted";
    } catch (const WithCorruptDataError<std::runtime_error>& error) {
        EXPECT_STREQ(error.what(), "unknown response received from the client");
    }
}

// The peer chooses the ids of its own requests, here 9. The handler reads just one item, and the
// unread 0x12 behind it causes no error.
TEST_F(MessageDispatcherTest, HandsRequestsAndNotificationsToTheOwnerWithTheirBody)
{
    receive(bytes({0x05, 0x00, 0x09, 0x11, 0x12}));
    receive(bytes({0x04, 0x02, 0xF6, 0x13}));
    ASSERT_EQ(dispatcher.received.size(), 2u);
    EXPECT_EQ(dispatcher.received[0].commandId, 5);
    EXPECT_EQ(dispatcher.received[0].requestId, std::optional<std::uint64_t>(9));
    EXPECT_EQ(dispatcher.received[0].firstItem, 0x11u);
    EXPECT_EQ(dispatcher.received[1].commandId, 4);
    EXPECT_FALSE(dispatcher.received[1].requestId);
    EXPECT_EQ(dispatcher.received[1].firstItem, 0x13u);

    dispatcher.receiveAndDispatch(port); // no packet: nothing happens
    EXPECT_EQ(dispatcher.received.size(), 2u);
}

// Each packet must raise the corrupt-data error, including those where decoding itself fails;
// another exception type would escape the catch and fail the test. The same dispatcher takes the
// cases in turn, so a refused packet must not disturb the next one.
TEST_F(MessageDispatcherTest, RefusesEnvelopeViolationsWithTheCorruptDataError)
{
    struct Case {
        const char* name;
        Bytes packet;
        std::string message; // empty: a decoder error
    };
    // F6 is CBOR null and 20 is -1. The bytes 1A 80 00 00 00 encode 2^31, one more than a signed
    // 32-bit command id can hold. The last packet ends before its id.
    const Case cases[] = {
        {"request without id", bytes({0x05, 0x00, 0xF6}),
            "received a request message without the command ID"},
        {"response without id", bytes({0x05, 0x01, 0xF6}),
            "received a request message without command ID"},
        {"response to no request", bytes({0x05, 0x01, 0x03}),
            "unknown response received from the client"},
        {"message type 3", bytes({0x05, 0x03, 0x00}), "unknown packet type received"},
        {"negative id", bytes({0x05, 0x00, 0x20}), ""},
        {"text as id", bytes({0x05, 0x00, 0x61, 'a'}), ""},
        {"command id beyond 32 bits", bytes({0x1A, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}), ""},
        {"envelope cut short", bytes({0x05, 0x00}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            receive(c.packet);
            ADD_FAILURE() << "accepted";
        } catch (const WithCorruptDataError<std::runtime_error>& error) {
            if (!c.message.empty()) {
                EXPECT_EQ(error.what(), c.message);
            }
        }
    }
    EXPECT_TRUE(dispatcher.received.empty());
}

// The receive deadline is 300 s after the last received packet, or after construction if there was
// none. The heartbeat is due 60 s after the last send.
TEST_F(MessageDispatcherTest, AnyReceivedMessageMovesTheReceiveDeadline)
{
    clock = start + 250s;
    dispatcher.sendMessage(dispatcher.startRequest(6));
    sendOne(); // heartbeat due at start + 310 s
    EXPECT_EQ(dispatcher.nextTimer(), std::pair(TimerKind::HeartbeatReceive, start + 300s));

    // Even a packet refused for its type counts as a sign of life. The receive deadline moves from
    // 300 s to 550 s, which leaves the heartbeat at 310 s as the next timer.
    EXPECT_THROW(receive(bytes({0x05, 0x03, 0x00})), std::runtime_error);
    EXPECT_EQ(dispatcher.nextTimer(), std::pair(TimerKind::HeartbeatSend, start + 310s));

    clock = start + 400s;
    dispatcher.restartTimers();
    // The old heartbeat time of 310 s has passed by now; the restart counts 60 s from 400 s.
    EXPECT_EQ(dispatcher.nextTimer(), std::pair(TimerKind::HeartbeatSend, start + 460s));
}

// On a tie the heartbeat comes before the receive deadline, and the receive deadline before a
// response timeout.
TEST_F(MessageDispatcherTest, NextTimerPrefersTheEarlierKindOnEqualTimes)
{
    struct Case {
        const char* name;
        chrono::Ticks handlerTimeout; // zero: no handler
        TimerKind expected;
        chrono::TimePoint at;
    };
    // Registered at start + 299 s: heartbeat due at start + 359 s, receive deadline at + 300 s.
    const Case cases[] = {
        {"no handler", chrono::Ticks {0}, TimerKind::HeartbeatReceive, start + 300s},
        {"handler due with the receive deadline", 1s, TimerKind::HeartbeatReceive, start + 300s},
        {"handler due first", 500ms, TimerKind::ResponseTimeout, start + 299s + 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chrono::TimePoint now = start;
        TestDispatcher fresh(now);
        HandlerLog log;
        // The clock moves only after construction, so the receive deadline stays at start + 300 s
        // while the send and the handler count from 299 s. A timeout of 1 s then ties at 300 s,
        // and 500 ms falls before it.
        now = start + 299s;
        OutgoingMessage message = fresh.startRequest(6);
        fresh.sendMessage(std::move(message),
            c.handlerTimeout.count() ? handlerFor(log, c.handlerTimeout) : nullptr);
        FakePort idle;
        fresh.sendNextQueued(idle);
        EXPECT_EQ(fresh.nextTimer(), std::pair(c.expected, c.at));
    }

    // Heartbeat and receive deadline together: the heartbeat wins.
    chrono::TimePoint now = start;
    TestDispatcher fresh(now);
    // Sending at 240 s puts the heartbeat at 300 s, exactly on the receive deadline.
    now = start + 240s;
    fresh.sendMessage(fresh.startRequest(6));
    FakePort idle;
    fresh.sendNextQueued(idle);
    EXPECT_EQ(fresh.nextTimer(), std::pair(TimerKind::HeartbeatSend, start + 300s));
}

TEST_F(MessageDispatcherTest, ResponseTimeRunsFromQueueingWhileTheWriterIsBusy)
{
    // A peer that does not read keeps the writer busy; its request's time runs anyway.
    port.busy = true;
    HandlerLog log;
    clock = start + 10s;
    dispatcher.sendMessage(dispatcher.startRequest(6), handlerFor(log, 2s));
    // The three envelope bytes 06 00 00, with no body.
    EXPECT_EQ(dispatcher.queuedBytes(), 3U);
    EXPECT_EQ(dispatcher.nextTimer(), std::pair(TimerKind::ResponseTimeout, start + 12s));
    clock = start + 11s;
    port.busy = false;
    dispatcher.sendNextQueued(port);
    EXPECT_EQ(dispatcher.queuedBytes(), 0U);
    // Still 10 s + 2 s: sending at 11 s must not restart the handler's time, which would give 13
    // s.
    EXPECT_EQ(dispatcher.nextTimer(), std::pair(TimerKind::ResponseTimeout, start + 12s));
}

// The packet sent at 10 s makes the heartbeat due at 70 s, and the check one tick earlier must
// send nothing.
TEST_F(MessageDispatcherTest, SendsAHeartbeatOnlyAfterSixtySecondsWithoutSending)
{
    clock = start + 10s;
    dispatcher.sendMessage(dispatcher.startRequest(6));
    sendOne();
    port.busy = false;

    clock = start + 70s - oneTick;
    dispatcher.sendHeartbeatIfDue(port);
    EXPECT_EQ(port.sent.size(), 1u);

    // Due but the writer is busy: it waits, and the timer keeps reporting the due time.
    clock = start + 70s;
    port.busy = true;
    dispatcher.sendHeartbeatIfDue(port);
    EXPECT_EQ(port.sent.size(), 1u);
    clock = start + 75s;
    EXPECT_EQ(dispatcher.nextTimer(), std::pair(TimerKind::HeartbeatSend, start + 70s));
    // The owner does not wait for it meanwhile: the end of the write ends its wait anyway.
    EXPECT_EQ(dispatcher.nextTimer(port).first, TimerKind::HeartbeatReceive);

    port.busy = false;
    dispatcher.sendHeartbeatIfDue(port);
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(port.sent[1], bytes({0x04, 0x02, 0xF6}));
    // Counted from the actual send at 75 s, not from the missed due time of 70 s.
    EXPECT_EQ(dispatcher.nextTimer(), std::pair(TimerKind::HeartbeatSend, start + 135s));

    // A queued message that takes the idle writer first moves the due time again.
    clock = start + 135s;
    dispatcher.sendMessage(dispatcher.startRequest(6));
    sendOne();
    port.busy = false;
    dispatcher.sendHeartbeatIfDue(port);
    // The third packet is the queued request. It went out at 135 s, so the heartbeat due at that
    // moment is no longer needed and the next one falls at 195 s.
    EXPECT_EQ(port.sent.size(), 3u);
    EXPECT_EQ(dispatcher.nextTimer(), std::pair(TimerKind::HeartbeatSend, start + 195s));
}

// Covers handlers in three states: registered after sending, registered with a failed response,
// and still queued with an unsent message. Ids run from 0 in queueing order, so the failing
// response names id 1.
TEST_F(MessageDispatcherTest, AbandonsEveryWaitingHandlerExactlyOnce)
{
    HandlerLog registered;
    HandlerLog failed;
    HandlerLog queued;
    queueRequestWithBody(6, 0, &registered);
    queueRequestWithBody(6, 0, &failed);
    sendOne();
    sendOne();
    queueRequestWithBody(6, 0, &queued);
    // A queued message without a handler, which discarding must cope with too.
    dispatcher.sendMessage(dispatcher.startRequest(6));

    // A handler whose handleResponse threw stays registered.
    failed.failNext = true;
    EXPECT_THROW(receive(bytes({0x06, 0x01, 0x01})), std::runtime_error);

    // Together the two calls reach registered and queued handlers. The second round must find none
    // left, or the counts below would be 2.
    dispatcher.abandonResponseHandlers();
    dispatcher.discardOutgoing();
    dispatcher.abandonResponseHandlers();
    dispatcher.discardOutgoing();
    EXPECT_EQ(registered.abandoned, 1);
    EXPECT_EQ(failed.abandoned, 1);
    EXPECT_EQ(queued.abandoned, 1);
    // The port is free, yet nothing leaves, because the queue was emptied.
    sendOne();
    EXPECT_EQ(port.sent.size(), 2u);

    // Destruction drops handlers without abandoning them.
    HandlerLog dropped;
    {
        chrono::TimePoint now = start;
        TestDispatcher other(now);
        OutgoingMessage message = other.startRequest(6);
        // Never sent, so the handler is still queued when the block ends and the dispatcher is
        // destroyed. The log lives outside the block so that it can be checked afterwards.
        other.sendMessage(std::move(message), handlerFor(dropped));
    }
    EXPECT_EQ(dropped.abandoned, 0);
}

// A handler is registered when its message is sent, not when it is queued, so sendMessage accepts
// these messages and the error appears in sendOne.
TEST_F(MessageDispatcherTest, RefusesToRegisterAHandlerWithoutOrWithADuplicateId)
{
    HandlerLog log;
    dispatcher.sendMessage(
        OutgoingMessage(6, MessageType::Notification, std::nullopt), handlerFor(log));
    try {
        sendOne();
        ADD_FAILURE() << "handler without id registered";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
            "internal error: tried to send a malformed message with the "
            "response handler, but without the command ID");
    }

    // startResponse lets the test choose the id, whereas startRequest would number the messages
    // itself and never repeat one here.
    dispatcher.sendMessage(MessageDispatcher::startResponse(6, 3), handlerFor(log));
    dispatcher.sendMessage(MessageDispatcher::startResponse(6, 3), handlerFor(log));
    // Must succeed: the message refused before has left the queue, and this one registers id 3.
    sendOne();
    try {
        sendOne();
        ADD_FAILURE() << "duplicate id registered";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "internal error: response handler with duplicate ID");
    }
    dispatcher.abandonResponseHandlers();
    // Only the handler registered under id 3 is abandoned; the two refused ones get no such call.
    EXPECT_EQ(log.abandoned, 1);
}

} // namespace
} // namespace vardune::messaging
