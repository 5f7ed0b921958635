#include "server/proxy.h"

#include "app/application.h"
#include "messaging/packet_channel.h"
#include "server/connection_counters.h"
#include "server/ping_jobs.h"
#include "server/server_info_jobs.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vardune::server {
namespace {

using namespace std::chrono_literals;

constexpr chrono::Ticks tick {1};
const std::string heartbeat("\x04\x02\xF6", 3);

class FunctionJob : public ConnectionJobBase {
public:
    FunctionJob(std::function<void(Proxy&)> run, std::function<void()> abandon)
        : run_(std::move(run))
        , abandon_(std::move(abandon))
    {
    }
    void run(Proxy& proxy) override { run_(proxy); }
    void abandon(Proxy&) override { abandon_(); }

private:
    std::function<void(Proxy&)> run_;
    std::function<void()> abandon_;
};

// A proxy that records what it read and which server-information requests it started,
// where the server would hand them to the worker.
class RecordingProxy : public Proxy {
public:
    using Proxy::Proxy;

    std::vector<std::uint64_t> started() const
    {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // Waits until the condition on the requests read, the notifications read and the
    // requests started holds.
    testing::AssertionResult becomes(const char* what,
        const std::function<bool(std::size_t, std::size_t, const std::vector<std::uint64_t>&)>&
            condition)
    {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, test::eventTimeout,
                [&] { return condition(requests_, notifications_, started_); }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "waited in vain for " << what;
    }

protected:
    void handleRequest(
        std::int32_t commandId, std::uint64_t requestId, cbor::Decoder& decoder) override
    {
        Proxy::handleRequest(commandId, requestId, decoder);
        record([&] { ++requests_; });
    }
    void handleNotification(std::int32_t commandId, cbor::Decoder& decoder) override
    {
        Proxy::handleNotification(commandId, decoder);
        record([&] { ++notifications_; });
    }
    void requestServerInfo(std::uint64_t requestId) override
    {
        record([&] { started_.push_back(requestId); });
    }

private:
    template <class Change> void record(Change change)
    {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t requests_ = 0; // guarded by mutex_
    std::size_t notifications_ = 0; // guarded by mutex_
    std::vector<std::uint64_t> started_; // guarded by mutex_
};

std::string frame(const std::string& payload)
{
    return std::string("\x56", 1) + static_cast<char>(payload.size()) + payload;
}

std::string serverInfoRequest(unsigned id)
{
    std::string payload("\x05\x00", 2);
    if (id >= 24)
        payload += '\x18';
    return frame(payload + static_cast<char>(id));
}

// The message loop of one proxy on a thread of its own, over real TLS on loopback, on a
// clock the test moves; the test plays the client, and the worker where needed.
class ProxyLoopTest : public testing::Test {
protected:
    void SetUp() override
    {
        test::TlsLoopback connection = connect();
        serverSocket_ = connection.serverFd;
        client_ = std::move(connection.client);
        channel_ = std::make_unique<messaging::PacketChannel>(
            std::move(connection.server), clock_.clock());
        proxy_ = std::make_shared<RecordingProxy>(application_, clock_.clock());
        proxy_->openJobs();
        loop_ = std::async(std::launch::async, [this] {
            // The teardown's part that the tests rely on: later jobs are abandoned.
            try {
                proxy_->mainLoop(stop_.get_token(), *channel_);
            } catch (...) {
                proxy_->connectionEnded();
                throw;
            }
            proxy_->connectionEnded();
        });
    }

    // The connection the loop serves.
    virtual test::TlsLoopback connect()
    {
        return test::makeTlsLoopback(handshakeStop_, clock_.clock());
    }

    void TearDown() override
    {
        stop_.request_stop();
        proxy_->wakeUp();
        if (loop_.valid())
            loop_.wait();
        // The channel's close does not wait for a client that does not read.
        ::shutdown(client_->fd(), SHUT_RDWR);
    }

    // Moves the clock and wakes the loop, as the passing of time would end its wait.
    void moveClock(chrono::Ticks by)
    {
        clock_.advance(by);
        proxy_->wakeUp();
    }

    // Posts a job that the loop runs; the future says whether it ran (or was abandoned) and
    // how often the clock had been read by then.
    std::future<std::optional<std::uint64_t>> post(std::function<void(Proxy&)> work = {})
    {
        auto done = std::make_shared<std::promise<std::optional<std::uint64_t>>>();
        auto result = done->get_future();
        proxy_->postJob(std::make_unique<FunctionJob>(
            [this, done, work](Proxy& proxy) {
                if (work)
                    work(proxy);
                done->set_value(clock_.reads());
            },
            [done] { done->set_value(std::nullopt); }));
        return result;
    }

    // Returns once the loop has completed three rounds that began after the server's kernel
    // had everything the client wrote (the client's write returns before that, and the bytes
    // may follow later): it has read what the client sent and acted on the clock's time. A
    // failure when the loop ends meanwhile, or when the server takes in the bytes no more.
    testing::AssertionResult settled()
    {
        const auto until = std::chrono::steady_clock::now() + test::eventTimeout;
        // Over a Unix socket pair a write lands in the server's receive queue at once, and
        // TIOCOUTQ counts what the server has not read yet: there is nothing to wait for.
        int domain = 0;
        socklen_t length = sizeof domain;
        const bool tcp = ::getsockopt(client_->fd(), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0
            && domain != AF_UNIX;
        for (int unacknowledged;
             tcp && ::ioctl(client_->fd(), TIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0;) {
            if (std::chrono::steady_clock::now() > until)
                return testing::AssertionFailure() << unacknowledged << " bytes never arrived";
            std::this_thread::yield();
        }
        std::optional<std::uint64_t> reads;
        for (int rounds = 0; rounds < 3;) {
            auto ran = post();
            if (!test::becomesReady(ran, "a round of the loop"))
                return testing::AssertionFailure() << "the loop stalled";
            const auto readsNow = ran.get();
            if (!readsNow)
                return testing::AssertionFailure() << "the loop ended: " << endOfLoop();
            // Every round reads the clock after its jobs: a job that ran within the same
            // round as the previous one sees no read between them, and does not count.
            if (!reads || *readsNow > *reads)
                ++rounds;
            reads = readsNow;
        }
        return testing::AssertionSuccess();
    }

    // How the loop ended: the cause of a ConnectionEndError, or the text of another error.
    std::string endOfLoop()
    {
        if (!test::becomesReady(loop_, "the end of the loop"))
            return "still running";
        try {
            loop_.get();
            return "returned";
        } catch (const ConnectionEndError& error) {
            return "ended, cause " + std::to_string(static_cast<int>(error.cause()));
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    static std::string cause(ConnectionEnd end)
    {
        return "ended, cause " + std::to_string(static_cast<int>(end));
    }

    // The payload of the next frame the server sent.
    std::string readFrame()
    {
        const std::string header = client_->read(2);
        EXPECT_EQ(header[0], '\x56');
        const auto first = static_cast<unsigned char>(header[1]);
        std::size_t size = first;
        if (first >= 24) {
            size = 0;
            for (char byte : client_->read(std::size_t {1} << (first - 24)))
                size = size * 256 + static_cast<unsigned char>(byte);
        }
        return client_->read(size);
    }

    bool nothingArrived() const
    {
        pollfd item {client_->fd(), POLLIN, 0};
        return SSL_pending(client_->ssl()) == 0 && ::poll(&item, 1, 0) == 0;
    }

    // Bytes written by the server and not yet read by the client.
    std::size_t bytesInTransit() const
    {
        int unsent = 0;
        int unread = 0;
        ::ioctl(serverSocket_, TIOCOUTQ, &unsent);
        ::ioctl(client_->fd(), FIONREAD, &unread);
        return static_cast<std::size_t>(unsent) + static_cast<std::size_t>(unread);
    }

    // Returns once the loop has written what the socket buffers take: it writes a window
    // per round until they are full.
    testing::AssertionResult outputStopped()
    {
        for (std::size_t before = bytesInTransit();;) {
            if (auto result = settled(); !result)
                return result;
            if (bytesInTransit() == before)
                return testing::AssertionSuccess();
            before = bytesInTransit();
        }
    }

    // Queues a notification with a byte string of `size` bytes, from the loop's thread.
    std::future<std::optional<std::uint64_t>> postLargeMessage(std::size_t size)
    {
        return post([size](Proxy& proxy) {
            messaging::OutgoingMessage message(7, messaging::MessageType::Notification, {});
            const std::vector<std::byte> body(size, std::byte {0x2A});
            message.encoder().writeByteString(body);
            proxy.sendMessage(std::move(message));
        });
    }

    app::CommandLine commandLine_;
    app::Application application_ {commandLine_};
    // Every round of the loop reads it at least once after its jobs.
    test::ManualClock clock_;
    io::StopSource handshakeStop_;
    std::stop_source stop_;
    std::unique_ptr<test::TestTlsClient> client_;
    int serverSocket_ = -1;
    std::unique_ptr<messaging::PacketChannel> channel_;
    std::shared_ptr<RecordingProxy> proxy_;
    std::future<void> loop_;
};

TEST_F(ProxyLoopTest, HeartbeatGoesOutOnceSixtySecondsPassWithoutSending)
{
    moveClock(60s - tick);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(nothingArrived()) << "sent before its time";
    moveClock(tick);
    EXPECT_EQ(readFrame(), heartbeat);
}

TEST_F(ProxyLoopTest, SentMessagePostponesTheHeartbeat)
{
    moveClock(30s);
    post([](Proxy& proxy) {
        proxy.sendMessage(messaging::OutgoingMessage(7, messaging::MessageType::Notification, {}));
    });
    EXPECT_EQ(readFrame(), std::string("\x07\x02\xF6", 3));
    moveClock(60s - tick);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(nothingArrived()) << "the message did not count as sending";
    moveClock(tick);
    EXPECT_EQ(readFrame(), heartbeat);
}

TEST_F(ProxyLoopTest, ClientSilentForThreeHundredSecondsSinceItsLastMessageIsCutOff)
{
    moveClock(200s);
    client_->write(frame(heartbeat));
    ASSERT_TRUE(proxy_->becomes("the heartbeat read",
        [](std::size_t, std::size_t notifications, const auto&) { return notifications == 1; }));
    moveClock(300s - tick);
    ASSERT_TRUE(settled()) << "the client's heartbeat did not restart the limit";
    moveClock(tick);
    EXPECT_EQ(endOfLoop(), cause(ConnectionEnd::Silent));
}

TEST_F(ProxyLoopTest, PingUnansweredForTwoSecondsEndsTheConnection)
{
    const core::Uuid uuid {core::Uuid::Bytes {7}};
    auto registration = application_.registerClient(uuid, proxy_);
    auto completion = multicastPing(application_.proxiesForClient(uuid));
    EXPECT_EQ(readFrame(), std::string("\x06\x00\x00", 3));
    moveClock(2s - tick);
    ASSERT_TRUE(settled());
    moveClock(tick);
    EXPECT_EQ(endOfLoop(), cause(ConnectionEnd::PingUnanswered));
}

TEST_F(ProxyLoopTest, OutputThatDoesNotMoveForSixtySecondsEndsTheConnection)
{
    // Below the back-pressure bound, so that the client's input is still read.
    postLargeMessage(1000 * 1024);
    ASSERT_TRUE(outputStopped());
    moveClock(60s - tick);
    ASSERT_TRUE(settled());
    moveClock(tick);
    EXPECT_EQ(endOfLoop(), cause(ConnectionEnd::OutputNotRead));
}

TEST_F(ProxyLoopTest, OutputBacklogAboveOneMebibyteStopsReadingUntilItDrains)
{
    constexpr std::size_t size = 3 * 1024 * 1024;
    postLargeMessage(size);
    ASSERT_TRUE(outputStopped());
    client_->write(frame(heartbeat));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(proxy_->becomes("nothing read",
        [](std::size_t, std::size_t notifications, const auto&) { return notifications == 0; }));

    // The envelope, the byte string's header, then its bytes.
    ASSERT_EQ(readFrame().size(), size + 8);
    EXPECT_TRUE(proxy_->becomes("the heartbeat read once the output drained",
        [](std::size_t, std::size_t notifications, const auto&) { return notifications == 1; }));
}

// The output backlog a connection may have and still read: the messages queued and the
// unsent part of the one being written count alike.
constexpr std::size_t outputBacklogBound = 1024 * 1024;

struct BacklogCase {
    const char* name;
    std::size_t backlog;
    bool reads;
};

// Over a socket pair, whose stalled output stays where it is until the client reads: the
// backlog stays what the test made it.
class OutputBacklogBoundTest : public ProxyLoopTest,
                               public testing::WithParamInterface<BacklogCase> {
protected:
    test::TlsLoopback connect() override
    {
        return test::makeTlsSocketPair(handshakeStop_, clock_.clock());
    }
};

TEST_P(OutputBacklogBoundTest, ReadingPausesOnlyAboveOneMebibyte)
{
    // A message that stalls in the writer, then one that waits in the queue behind it and
    // makes up the rest of the backlog.
    postLargeMessage(1000 * 1024);
    ASSERT_TRUE(outputStopped());
    std::size_t backlog = 0;
    auto queued = post([&](Proxy& proxy) {
        const std::size_t unsent = channel_->unsentBytes();
        // The envelope and the head of a byte string of 64 KiB or more take 8 bytes.
        ASSERT_GT(unsent, 0U) << "the first message did not stall";
        ASSERT_LE(unsent + 8 + 64 * 1024, GetParam().backlog) << "the first message took too much";
        messaging::OutgoingMessage message(7, messaging::MessageType::Notification, {});
        const std::vector<std::byte> body(GetParam().backlog - unsent - 8, std::byte {0x2A});
        message.encoder().writeByteString(body);
        proxy.sendMessage(std::move(message));
        backlog = proxy.queuedBytes() + channel_->unsentBytes();
    });
    ASSERT_TRUE(test::becomesReady(queued, "the second message queued"));
    ASSERT_TRUE(queued.get());
    ASSERT_EQ(backlog, GetParam().backlog);

    client_->write(frame(heartbeat));
    if (GetParam().reads) {
        EXPECT_TRUE(proxy_->becomes(
            "the heartbeat read", [](std::size_t, std::size_t notifications, const auto&) {
                return notifications == 1;
            }));
    } else {
        ASSERT_TRUE(settled());
        EXPECT_TRUE(proxy_->becomes(
            "nothing read", [](std::size_t, std::size_t notifications, const auto&) {
                return notifications == 0;
            }));
    }
}

INSTANTIATE_TEST_SUITE_P(Backlogs, OutputBacklogBoundTest,
    testing::Values(
        BacklogCase {.name = "AtTheBoundReads", .backlog = outputBacklogBound, .reads = true},
        BacklogCase {
            .name = "OneByteAboveStopsReading", .backlog = outputBacklogBound + 1, .reads = false}),
    [](const testing::TestParamInfo<BacklogCase>& c) { return std::string(c.param.name); });

TEST_F(ProxyLoopTest, HeldServerInfoRequestsStartOneAtATimeInArrivalOrder)
{
    client_->write(serverInfoRequest(1) + serverInfoRequest(2) + serverInfoRequest(3));
    ASSERT_TRUE(proxy_->becomes("three requests read",
        [](std::size_t requests, std::size_t, const auto&) { return requests == 3; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(proxy_->started(), (std::vector<std::uint64_t> {1}));

    const auto noNames = std::make_shared<const std::vector<ConnectionInfo>>();
    for (std::uint64_t id = 1; id <= 3; ++id) {
        proxy_->postJob(std::make_unique<GetServerInfoResponse>(id, noNames));
        EXPECT_EQ(readFrame(), std::string({'\x05', '\x01', static_cast<char>(id), '\x80'}));
        if (id < 3) {
            ASSERT_TRUE(proxy_->becomes(
                "the next request started", [id](std::size_t, std::size_t, const auto& started) {
                    return started.size() == id + 1;
                }));
        }
        ASSERT_TRUE(settled());
        EXPECT_EQ(proxy_->started().size(), std::min<std::size_t>(id + 1, 3));
    }
    EXPECT_EQ(proxy_->started(), (std::vector<std::uint64_t> {1, 2, 3}));
}

TEST_F(ProxyLoopTest, SixtyFourHeldServerInfoRequestsStopReadingUntilOneStarts)
{
    // One under way and 64 held, then a heartbeat.
    std::string requests;
    for (unsigned id = 1; id <= 1 + maxHeldServerInfoRequests; ++id)
        requests += serverInfoRequest(id);
    client_->write(requests + frame(heartbeat));
    ASSERT_TRUE(
        proxy_->becomes("every request read", [](std::size_t read, std::size_t, const auto&) {
            return read == 1 + maxHeldServerInfoRequests;
        }));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(proxy_->becomes("nothing more read",
        [](std::size_t, std::size_t notifications, const auto&) { return notifications == 0; }));

    proxy_->postJob(std::make_unique<GetServerInfoResponse>(
        1, std::make_shared<const std::vector<ConnectionInfo>>()));
    EXPECT_TRUE(proxy_->becomes("the heartbeat read once a held request started",
        [](std::size_t, std::size_t notifications, const auto& started) {
            return notifications == 1 && started.size() == 2;
        }));
}

TEST_F(ProxyLoopTest, HeldServerInfoRequestWaitsWhileTheOutputBacklogIsAboveTheBound)
{
    client_->write(serverInfoRequest(1) + serverInfoRequest(2));
    ASSERT_TRUE(proxy_->becomes("two requests read",
        [](std::size_t requests, std::size_t, const auto&) { return requests == 2; }));
    ASSERT_TRUE(settled());
    ASSERT_EQ(proxy_->started(), (std::vector<std::uint64_t> {1}));

    // The first is answered while a large message keeps the backlog above the bound.
    constexpr std::size_t size = 3 * 1024 * 1024;
    postLargeMessage(size);
    proxy_->postJob(std::make_unique<GetServerInfoResponse>(
        1, std::make_shared<const std::vector<ConnectionInfo>>()));
    ASSERT_TRUE(outputStopped());
    EXPECT_EQ(proxy_->started(), (std::vector<std::uint64_t> {1}));

    ASSERT_EQ(readFrame().size(), size + 8);
    EXPECT_EQ(readFrame(), std::string("\x05\x01\x01\x80", 4));
    EXPECT_TRUE(proxy_->becomes("the held request started once the output drained",
        [](std::size_t, std::size_t, const auto& started) { return started.size() == 2; }));
}

TEST_F(ProxyLoopTest, PacketThatStallsForTenSecondsEndsTheConnection)
{
    // A frame of ten payload bytes, of which three arrive.
    client_->write(std::string("\x56\x0A\x05\x00\x01", 5));
    ASSERT_TRUE(settled());
    moveClock(10s - tick);
    ASSERT_TRUE(settled());
    moveClock(tick);
    EXPECT_THAT(endOfLoop(), testing::HasSubstr("stopped sending in the middle of a packet"));
}

} // namespace
} // namespace vardune::server
