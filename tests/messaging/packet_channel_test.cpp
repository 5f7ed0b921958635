#include "messaging/packet_channel.h"

#include "tests/support/loopback.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"
#include "utils/base/errors.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace vardune::messaging {
namespace {

using namespace std::chrono_literals;

std::string frame(std::string_view header, std::string_view payload)
{
    return std::string(header) + std::string(payload);
}

std::string pattern(std::size_t size)
{
    std::string result(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        result[i] = static_cast<char>((i * 131) >> 7);
    }
    return result;
}

tools::RawVector<std::byte> payloadOf(std::string_view text)
{
    return tools::RawVector<std::byte>(std::as_bytes(std::span(text.data(), text.size())));
}

std::string textOf(const std::vector<std::byte>& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A server-side channel over real TLS on loopback, and the test's own TLS client whose
// script runs on a thread of its own.
class PacketChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The small socket buffers keep the kernel from absorbing a large packet whole, so
        // that the server's writes stay partial until the client has read.
        test::TlsLoopback connection = test::makeTlsLoopback(stop_, chrono::now);
        serverFd_ = connection.serverFd;
        client_ = std::move(connection.client);
        channel_ = std::make_unique<PacketChannel>(std::move(connection.server), chrono::now);
    }

    // A failed expectation must not leave the client blocked in a read.
    void TearDown() override
    {
        if (clientDone_.valid()) {
            ::shutdown(client_->fd(), SHUT_RDWR);
            clientDone_.wait();
        }
    }

    // Runs the client's part while the test drives the server; rethrows its failure.
    template <class Script> void runClient(Script script)
    {
        clientDone_ = std::async(std::launch::async, [this, script] { script(*client_); });
    }
    void joinClient() { clientDone_.get(); }

    static chrono::TimePoint soon() { return chrono::now() + chrono::Ticks(30s); }

    io::StopSource stop_;
    PacketMemory memory_ {PacketMemory::minimumLimit}; // outlives the channel
    int serverFd_ = -1; // the channel's socket, for looking at it from outside
    std::unique_ptr<test::TestTlsClient> client_;
    std::unique_ptr<PacketChannel> channel_;
    std::future<void> clientDone_;
};

TEST_F(PacketChannelTest, MovesPacketsBothWaysIncludingTheLargestToAPeerReadingSlowly)
{
    const std::string largest = pattern(maxPacketSize);
    runClient([&](test::TestTlsClient& client) {
        // Two frames in one record, then the largest frame.
        client.write(frame("\x56\x03", "abc") + frame("\x56\x18\x01", "x"));
        client.write(frame(std::string_view("\x56\x1A\x00\x80\x00\x00", 6), largest));

        ASSERT_EQ(client.read(6), std::string("\x56\x1A\x00\x80\x00\x00", 6));
        std::string received;
        while (received.size() < largest.size()) {
            received += client.read(std::min<std::size_t>(4096, largest.size() - received.size()));
        }
        EXPECT_TRUE(received == largest);
        EXPECT_EQ(client.read(4), std::string("\x56\x02ok"));
    });

    for (const std::string& expected : {std::string("abc"), std::string("x"), largest}) {
        auto packet = channel_->receivePacket(stop_, soon());
        ASSERT_TRUE(std::holds_alternative<std::vector<std::byte>>(packet));
        EXPECT_TRUE(textOf(std::get<std::vector<std::byte>>(packet)) == expected);
    }
    EXPECT_EQ(channel_->sendPacket(payloadOf(largest), stop_, soon()), ChannelStatus::Done);
    EXPECT_EQ(channel_->sendPacket(payloadOf("ok"), stop_, soon()), ChannelStatus::Done);
    joinClient();
}

TEST_F(PacketChannelTest, TimesOutAtOnceWithADeadlineInThePastAndLosesNothing)
{
    runClient([](test::TestTlsClient& client) {
        client.write(frame("\x56\x02", "hi"));
        EXPECT_EQ(client.read(4), "\x56\x02ok");
    });
    const chrono::TimePoint past = chrono::now() - chrono::Ticks(1);

    EXPECT_EQ(
        std::get<ChannelStatus>(channel_->receivePacket(stop_, past)), ChannelStatus::TimedOut);
    auto packet = channel_->receivePacket(stop_, soon());
    ASSERT_TRUE(std::holds_alternative<std::vector<std::byte>>(packet));
    EXPECT_EQ(textOf(std::get<std::vector<std::byte>>(packet)), "hi");

    // The packet is taken over even so and goes out with the next pumps.
    EXPECT_EQ(channel_->sendPacket(payloadOf("ok"), stop_, past), ChannelStatus::TimedOut);
    EXPECT_FALSE(channel_->isIdle());
    while (!channel_->isIdle()) {
        ASSERT_EQ(channel_->pump(stop_, soon()), ChannelStatus::Done);
    }
    joinClient();
}

TEST_F(PacketChannelTest, PumpReportsTheStopSourceAndTheDeadline)
{
    EXPECT_EQ(channel_->pump(stop_, chrono::now() + chrono::Ticks(20ms)), ChannelStatus::TimedOut);
    stop_.requestStop();
    EXPECT_EQ(channel_->pump(stop_, soon()), ChannelStatus::Stopped);
    EXPECT_EQ(
        std::get<ChannelStatus>(channel_->receivePacket(stop_, soon())), ChannelStatus::Stopped);
}

TEST_F(PacketChannelTest, EndsOnACorruptFrame)
{
    runClient([](test::TestTlsClient& client) { client.write("\x57\x01x"); });
    EXPECT_THROW(channel_->receivePacket(stop_, soon()), WithCorruptDataError<std::runtime_error>);
    joinClient();
}

TEST_F(PacketChannelTest, EndsOnThePeersCloseNotification)
{
    runClient([](test::TestTlsClient& client) { client.sendCloseNotify(); });
    EXPECT_THROW(channel_->receivePacket(stop_, soon()), ConnectionClosed);
    joinClient();
}

TEST_F(PacketChannelTest, PeersEndBetweenFramesEndsInputButNotSending)
{
    runClient([](test::TestTlsClient& client) {
        client.write(frame("\x56\x02", "hi"));
        client.sendCloseNotify();
        EXPECT_EQ(client.read(4), "\x56\x02ok");
    });
    auto packet = channel_->receivePacket(stop_, soon());
    ASSERT_TRUE(std::holds_alternative<std::vector<std::byte>>(packet));
    for (int pumps = 0; !channel_->inputEnded() && pumps < 100; ++pumps) {
        ASSERT_EQ(channel_->pump(stop_, soon()), ChannelStatus::Done);
    }
    ASSERT_TRUE(channel_->inputEnded());
    EXPECT_EQ(channel_->sendPacket(payloadOf("ok"), stop_, soon()), ChannelStatus::Done);
    joinClient();
}

TEST_F(PacketChannelTest, PeersEndInsideAFrameEndsTheConnection)
{
    runClient([](test::TestTlsClient& client) {
        client.write(frame("\x56\x05", "ab"));
        ::shutdown(client.fd(), SHUT_WR);
    });
    EXPECT_THROW(channel_->receivePacket(stop_, soon()), ConnectionClosed);
    EXPECT_FALSE(channel_->inputEnded());
    joinClient();
}

TEST_F(PacketChannelTest, PausedInputLeavesThePeersPacketsInTheTransport)
{
    runClient([](test::TestTlsClient& client) { client.write(frame("\x56\x01", "a")); });
    joinClient();
    channel_->pauseInput(true);
    EXPECT_EQ(channel_->pump(stop_, chrono::now() + chrono::Ticks(50ms)), ChannelStatus::TimedOut);
    EXPECT_FALSE(channel_->takePacket());
    channel_->pauseInput(false);
    auto packet = channel_->receivePacket(stop_, soon());
    ASSERT_TRUE(std::holds_alternative<std::vector<std::byte>>(packet));
    EXPECT_EQ(textOf(std::get<std::vector<std::byte>>(packet)), "a");
}

TEST_F(PacketChannelTest, InputProgressRunsInsideAFrameOnlyAndStartsAnewAfterAPause)
{
    EXPECT_FALSE(channel_->lastInputProgress()) << "between frames";
    runClient([](test::TestTlsClient& client) { client.write(frame("\x56\x18\x64", "part")); });
    joinClient();
    const auto brief = [] { return chrono::now() + chrono::Ticks(20ms); };
    // Until the header is read, so that the whole record is in, and a wait for more runs out;
    // the record may reach the server only after the client's write has returned.
    for (const chrono::TimePoint until = soon();
         channel_->pump(stop_, brief()) != ChannelStatus::TimedOut
         || !channel_->lastInputProgress();) {
        ASSERT_LT(chrono::now(), until) << "the frame's header never arrived";
    }
    const auto arrived = channel_->lastInputProgress();
    EXPECT_EQ(channel_->pump(stop_, brief()), ChannelStatus::TimedOut);
    EXPECT_EQ(channel_->lastInputProgress(), arrived) << "nothing arrived meanwhile";

    channel_->pauseInput(true);
    EXPECT_FALSE(channel_->lastInputProgress());
    channel_->pauseInput(false);
    ASSERT_TRUE(channel_->lastInputProgress());
    EXPECT_GT(*channel_->lastInputProgress(), *arrived);
}

TEST_F(PacketChannelTest, FrameThatWaitsForMemoryIsNeitherReadNorTimedUntilTheGrant)
{
    io::StopSource otherWakeUp;
    PacketMemory::Claim other(memory_, otherWakeUp);
    ASSERT_TRUE(other.request(PacketMemory::minimumLimit));
    channel_->setPacketMemory(memory_, stop_);
    const std::string payload = pattern(1 << 20);
    runClient([&payload](test::TestTlsClient& client) {
        client.write(frame(std::string_view("\x56\x1A\x00\x10\x00\x00", 6), payload));
    });
    const auto brief = [] { return chrono::now() + chrono::Ticks(50ms); };
    // Until the first 16 KiB are in and the rest waits for memory; a slow client may leave
    // waits without input before that.
    for (const chrono::TimePoint until = soon(); !channel_->waitsForMemory();) {
        ASSERT_LT(chrono::now(), until) << "the frame never waited for memory";
        ASSERT_NE(channel_->pump(stop_, brief()), ChannelStatus::Stopped);
    }
    // Then no wait ends for the input that is there.
    pollfd input {serverFd_, POLLIN, 0};
    ASSERT_EQ(::poll(&input, 1, 30'000), 1) << "more of the frame arrives";
    EXPECT_EQ(channel_->pump(stop_, brief()), ChannelStatus::TimedOut);
    EXPECT_FALSE(channel_->lastInputProgress());
    EXPECT_FALSE(stop_.isSignalled());

    other.release();
    EXPECT_EQ(channel_->pump(stop_, brief()), ChannelStatus::Stopped) << "the grant wakes it";
    stop_.reset();
    auto packet = channel_->receivePacket(stop_, soon());
    ASSERT_TRUE(std::holds_alternative<std::vector<std::byte>>(packet));
    EXPECT_EQ(textOf(std::get<std::vector<std::byte>>(packet)), payload);
    joinClient();
}

TEST_F(PacketChannelTest, OutputProgressStandsStillWhileThePeerDoesNotRead)
{
    EXPECT_FALSE(channel_->lastOutputProgress());
    const auto brief = [] { return chrono::now() + chrono::Ticks(50ms); };
    ASSERT_EQ(channel_->sendPacket(payloadOf(pattern(maxPacketSize)), stop_, brief()),
        ChannelStatus::TimedOut);
    // Until a wait for writing runs out with nothing moved: the socket buffers are full.
    // Until then the kernel may still pass bytes towards the peer and make room, also after
    // a timed-out wait; every pump that moves nothing must leave the progress where it was.
    for (int pumps = 0;; ++pumps) {
        ASSERT_LT(pumps, 100'000) << "the peer took everything";
        const std::size_t unsent = channel_->unsentBytes();
        const auto progress = channel_->lastOutputProgress();
        ASSERT_TRUE(progress);
        const ChannelStatus status = channel_->pump(stop_, brief());
        if (channel_->unsentBytes() != unsent) {
            continue;
        }
        ASSERT_EQ(channel_->lastOutputProgress(), progress) << "nothing moved";
        if (status == ChannelStatus::TimedOut) {
            break;
        }
    }
    EXPECT_GT(channel_->unsentBytes(), 0U);

    runClient([](test::TestTlsClient& client) { client.read(6 + maxPacketSize); });
    while (!channel_->isIdle()) {
        ASSERT_NE(channel_->pump(stop_, soon()), ChannelStatus::TimedOut);
    }
    EXPECT_EQ(channel_->unsentBytes(), 0U);
    EXPECT_FALSE(channel_->lastOutputProgress());
    joinClient();
}

} // namespace
} // namespace vardune::messaging
