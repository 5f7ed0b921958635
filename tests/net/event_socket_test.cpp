/*
 * Drives the server end of a loopback connection through EventSocket while the client end is used
 * directly. EventSocket keeps a record of network events: poll answers from it or waits for the
 * socket, the stop source or the timeout, and receive and send clear a bit when they find no data
 * or no room. The record may lag behind the kernel, so several tests wait on the kernel itself
 * first and then check what EventSocket makes of it.
 */
#include "net/event_socket.h"

#include "tests/support/expect_error.h"
#include "tests/support/loopback.h"
#include "utils/base/errors.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <vector>

namespace vardune::net {
namespace {

using namespace std::chrono_literals;

class EventSocketTest : public ::testing::Test {
protected:
    EventSocketTest()
        : pair_(test::makeLoopbackPair())
        , socket_(std::move(pair_.server))
    {
    }

    void sendFromClient(std::string_view data) { test::sendAll(pair_.client.get(), data); }

    // Waits on the kernel, not on EventSocket, until the server side sees what it expects.
    void awaitServerSide(test::Readiness readiness)
    {
        test::awaitReadiness(socket_.socket().native(), readiness);
    }

    // Must be declared before socket_, which the constructor builds from pair_.server; after that
    // only the client end is of use.
    test::LoopbackPair pair_;
    EventSocket socket_;
    io::StopSource stop_;
};

// What a result says about the request and the stop source; a result may hold bits that
// were not asked for (Windows reports writability along).
std::optional<IoEvent> asked(std::optional<IoEvent> result, IoEvent request)
{
    // Stop stays even if it wasn't requested, and an empty result, which means a timeout, stays
    // apart from IoEvent::None.
    if (result) {
        *result &= request | IoEvent::Stop;
    }
    return result;
}

TEST_F(EventSocketTest, RequestWithoutBitsReturnsAtOnceWithoutLookingAtTheStopSource)
{
    stop_.requestStop();
    // The stop source is already signalled, so a poll that looked at it would add Stop to the
    // result.
    EXPECT_EQ(socket_.poll(IoEvent::None, stop_, std::nullopt), IoEvent::None);
}

TEST_F(EventSocketTest, RecordedReadIsReturnedWithoutWaitingUntilReceiveConsumesIt)
{
    sendFromClient("x");
    EXPECT_EQ(asked(socket_.poll(IoEvent::Read, stop_, 10s), IoEvent::Read), IoEvent::Read);

    // Drain the kernel behind the record's back: the recorded FD_READ must still answer.
    char byte;
    ASSERT_EQ(test::receiveSome(socket_.socket().native(), &byte, 1), 1U);
    EXPECT_EQ(asked(socket_.poll(IoEvent::Read, stop_, 10s), IoEvent::Read), IoEvent::Read);

    // The kernel has nothing left, so this receive clears the bit, and the next poll no longer
    // answers from the record.
    EXPECT_EQ(socket_.receive(&byte, 1, 0), std::nullopt);
    EXPECT_EQ(socket_.networkEvents() & EventSocket::FD_READ, 0U);
    EXPECT_EQ(socket_.poll(IoEvent::Read, stop_, 0ns), std::nullopt);
}

TEST_F(EventSocketTest, ReceiveAfterOneThatFoundNothingWaitsForAWaitToSeeInput)
{
    // What arrives after a receive found nothing is taken once a wait has seen it; the wait
    // comes first anyway, and a loop woken for other work makes no read call.
    char byte;
    EXPECT_EQ(socket_.receive(&byte, 1, 0), std::nullopt);
    sendFromClient("x");
    // Proves that the byte has arrived, so the empty receive below can only come from the missing
    // record.
    awaitServerSide(test::Readiness::readable);
    EXPECT_EQ(socket_.receive(&byte, 1, 0), std::nullopt);
    EXPECT_EQ(asked(socket_.poll(IoEvent::Read, stop_, 10s), IoEvent::Read), IoEvent::Read);
    EXPECT_EQ(socket_.receive(&byte, 1, 0), 1U);
}

TEST_F(EventSocketTest, ReadRequestWaitsForDataFromThePeer)
{
    std::array<char, 8> buffer {};
    EXPECT_EQ(socket_.receive(buffer.data(), buffer.size(), 0), std::nullopt);
    // The data may arrive before or during the poll; both orders have to give Read.
    auto waiting
        = std::async(std::launch::async, [&] { return socket_.poll(IoEvent::Read, stop_, 10s); });
    sendFromClient("hello");
    const auto result = waiting.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(contains(*result, IoEvent::Read));
    EXPECT_EQ(socket_.receive(buffer.data(), buffer.size(), 0), 5U);
}

TEST_F(EventSocketTest, PeerHalfCloseLeavesItsDataToReadAndWritingOpen)
{
    sendFromClient("unread");
    test::shutdownSending(pair_.client.get());
    awaitServerSide(test::Readiness::peerClosedSending);
    std::array<char, 16> buffer {};
    // First the six bytes, then 0 for the end of the stream, which differs from the nullopt of a
    // receive that found nothing yet.
    for (const std::size_t expected : {6U, 0U}) {
        const auto result = socket_.poll(IoEvent::Read, stop_, 10s);
        ASSERT_TRUE(result && contains(*result, IoEvent::Read));
        EXPECT_EQ(socket_.receive(buffer.data(), buffer.size(), 0), expected);
    }
    EXPECT_NE(socket_.networkEvents() & EventSocket::FD_CLOSE, 0U);
    // The peer may still read: a wait for writing alone neither throws nor reports Read.
    EXPECT_EQ(socket_.poll(IoEvent::Write, stop_, 0ns), IoEvent::Write | IoEvent::Read);
    EXPECT_EQ(socket_.poll(IoEvent::Stop, stop_, 0ns), std::nullopt);
    ASSERT_EQ(socket_.send("answer", 6, 0), 6U);
    EXPECT_EQ(test::receiveSome(pair_.client.get(), buffer.data(), buffer.size()), 6U);
}

TEST_F(EventSocketTest, ResetThrowsConnectionClosedWhateverIsAsked)
{
    if (test::resetLooksGraceful()) {
        GTEST_SKIP() << "this system reports a reset as a graceful close";
    }
    sendFromClient("unread");
    test::closeWithReset(pair_.client);
    awaitServerSide(test::Readiness::broken);
    // Repeating the poll shows that the first exception doesn't use up the broken state, and that
    // even a request for Stop alone reports it.
    for (const IoEvent request : {IoEvent::Read, IoEvent::Write, IoEvent::Stop}) {
        try {
            socket_.poll(request, stop_, 0ns);
            ADD_FAILURE() << "no exception for request " << static_cast<unsigned>(request);
        } catch (const WithConnectionClosed<std::runtime_error>& error) {
            EXPECT_STREQ(error.what(), "connection closed");
        }
    }
}

TEST_F(EventSocketTest, SignalledStopSourceReturnsStopWithRecordedReadiness)
{
    stop_.requestStop();
    EXPECT_EQ(asked(socket_.poll(IoEvent::Read, stop_, 10s), IoEvent::Read), IoEvent::Stop);
    sendFromClient("x");
    awaitServerSide(test::Readiness::readable);
    // A signalled stop doesn't hide data: both bits come back together.
    EXPECT_EQ(asked(socket_.poll(IoEvent::Read, stop_, 10s), IoEvent::Read),
        IoEvent::Read | IoEvent::Stop);
}

TEST_F(EventSocketTest, StopFromAnotherThreadWakesABlockedPoll)
{
    auto waiting
        = std::async(std::launch::async, [&] { return socket_.poll(IoEvent::Read, stop_, 10s); });
    // May come before the poll starts to wait; the signal stays set, so it isn't missed.
    stop_.requestStop();
    EXPECT_EQ(asked(waiting.get(), IoEvent::Read), IoEvent::Stop)
        << "waited 10 s for the stop to wake it";
}

TEST_F(EventSocketTest, TimeoutWithNothingRecordedReturnsNothing)
{
    // Zero only looks at what is there, while 1 ms leaves time for a real wait.
    EXPECT_EQ(socket_.poll(IoEvent::Read, stop_, 0ns), std::nullopt);
    EXPECT_EQ(socket_.poll(IoEvent::Read, stop_, 1ms), std::nullopt);
}

TEST_F(EventSocketTest, BlockedSendClearsWriteAndEmptySendLeavesItAlone)
{
    ASSERT_EQ(socket_.poll(IoEvent::Write, stop_, 0ns), IoEvent::Write);
    // Returns 0 as a full buffer does, but says nothing about room, so the write bit has to
    // survive.
    EXPECT_EQ(socket_.send("", 0, 0), 0U);
    EXPECT_NE(socket_.networkEvents() & EventSocket::FD_WRITE, 0U);

    std::vector<char> chunk(1 << 16, 'x');
    // The client reads nothing, so the buffers fill up until send returns 0.
    while (socket_.send(chunk.data(), chunk.size(), 0) != 0) { }
    EXPECT_EQ(socket_.networkEvents() & EventSocket::FD_WRITE, 0U);
    EXPECT_EQ(socket_.poll(IoEvent::Write, stop_, 0ns), std::nullopt);
}

TEST_F(EventSocketTest, MoveLeavesTheSourceInvalidAndEmpty)
{
    sendFromClient("x");
    // Records the read first, so there is a bit for the move to carry over.
    ASSERT_TRUE(socket_.poll(IoEvent::Read, stop_, 10s));
    EventSocket moved(std::move(socket_));
    EXPECT_FALSE(socket_.isValid());
    EXPECT_EQ(socket_.networkEvents(), 0U);
    EXPECT_NE(moved.networkEvents() & EventSocket::FD_READ, 0U);
}

TEST(InvalidEventSocketTest, EveryOperationThrowsItsUninitializedError)
{
    EventSocket socket {network::Socket()};
    io::StopSource stop;
    char byte = 0;
    // Texts are compared as they stand, the double space included.
    test::expectEachThrowsItsText({
        {"attempt to poll uninitialized or closed socket",
            [&] { socket.poll(IoEvent::Read, stop, 0ns); }},
        {"attempt to read data from  uninitialized or closed socket",
            [&] { socket.receive(&byte, 1, 0); }},
        {"attempt to send data over uninitialized or closed socket",
            [&] { socket.send(&byte, 1, 0); }},
    });
}

} // namespace
} // namespace vardune::net
