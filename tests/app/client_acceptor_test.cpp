/*
 * Drives a ClientAcceptor over real loopback sockets and checks what it logs, which connections it
 * passes on and how it ends. The acceptor works on its own thread, or on one that a test supplies,
 * and reaches the test through two callbacks, the log sink and the hand-over handler. Both record
 * what they get under one mutex and signal one condition variable, on which the test thread waits
 * with a time limit. The acceptor has to be stopped and joined before those records go away.
 */
#include "app/client_acceptor.h"

#include "app/events.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/loopback.h"
#include "utils/base/unique_fd.h"
#include "utils/system/event_log.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vardune::app {
namespace {

using namespace std::chrono_literals;

constexpr auto eventTimeout = 10s;
const std::string listeningPrefix = "Listening for incoming connections on port ";

// Runs an acceptor on a kernel-chosen port and records what it hands over and logs.
class ClientAcceptorTest : public testing::Test {
protected:
    // The callbacks use the members below, so the thread must be gone before they are destroyed.
    // The stop request comes first, since join alone would wait for an accept that nothing wakes.
    ~ClientAcceptorTest() override
    {
        acceptor.requestStop();
        acceptor.join();
    }

    // Starts the acceptor and returns the port its listening line names.
    std::uint16_t startListening()
    {
        acceptor.setPort(0);
        acceptor.start();
        std::unique_lock lock(mutex);
        waitFor(lock, [&] { return !listeningLines().empty(); });
        // stoi stops at the first character that is no digit, so the full stop ending the line
        // does no harm: "port 40123." gives 40123.
        return static_cast<std::uint16_t>(
            std::stoi(listeningLines().front().substr(listeningPrefix.size())));
    }

    // Waits for the condition on events of the acceptor; the lock guards the records.
    void waitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& condition)
    {
        // The condition is tested before sleeping, so an earlier event is not missed, and the lock
        // is released during the sleep, without which the callbacks could record nothing.
        ASSERT_TRUE(changed.wait_for(lock, eventTimeout, condition)) << "timed out";
    }

    std::vector<std::string> listeningLines() const
    {
        std::vector<std::string> lines;
        for (const auto& entry : entries) {
            if (entry.event.id == infoEvent.id && entry.message.starts_with(listeningPrefix)) {
                lines.push_back(entry.message);
            }
        }
        return lines;
    }

    // Failed accepts and failed hand-overs are logged under the same event id, so tests tell them
    // apart by the text.
    std::vector<std::string> errorLines() const
    {
        std::vector<std::string> lines;
        for (const auto& entry : entries) {
            if (entry.event.id == connectionErrorEvent.id) {
                lines.push_back(entry.message);
            }
        }
        return lines;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<service::LogEntry> entries; // guarded by mutex
    std::vector<net::EventSocket> held; // guarded by mutex
    int handedOver = 0; // guarded by mutex
    bool hold = true; // guarded by mutex
    std::function<void()> beforeHandOver; // set before start; runs on the acceptor thread

    // Built after the records it fills and before the acceptor, so destruction takes the acceptor
    // first, then the sink, then the records.
    service::ScopedLogSink sink {[this](const service::LogEntry& entry) {
        std::lock_guard lock(mutex);
        entries.push_back(entry);
        changed.notify_all();
    }};
    // The hook runs before the lock and the count, so when it throws, handedOver and held stay as
    // they were and unwinding destroys the connection. Without hold a connection is still counted,
    // but closed as it goes out of scope.
    ClientAcceptor acceptor {[this](net::EventSocket connection) {
        if (beforeHandOver) {
            beforeHandOver();
        }
        std::lock_guard lock(mutex);
        ++handedOver;
        if (hold) {
            held.push_back(std::move(connection));
        }
        changed.notify_all();
    }};
};

// A blocking read on the client side: 0 once the server closed the connection.
ssize_t readWithTimeout(const UniqueFd& client)
{
    // Bounds the wait for a server that does not close: after ten seconds read returns -1,
    // distinct from the 0 of an orderly close.
    timeval timeout {10, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte = 0;
    return ::read(client.get(), &byte, 1);
}

TEST_F(ClientAcceptorTest, AnnouncesTheBoundPortAndHandsOverEveryConnection)
{
    const std::uint16_t port = startListening();
    EXPECT_NE(port, 0);
    std::vector<UniqueFd> clients;
    for (int count = 0; count < 3; ++count) {
        clients.push_back(test::connectToLoopback(port));
    }
    std::unique_lock lock(mutex);
    waitFor(lock, [&] { return handedOver == 3; });
    EXPECT_EQ(
        listeningLines(), std::vector<std::string> {listeningPrefix + std::to_string(port) + "."});
    for (const auto& connection : held) {
        EXPECT_TRUE(connection.isValid());
    }
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(ClientAcceptorTest, PortInUseEndsRunWithTheSystemErrorAndNoAnnouncement)
{
    network::SocketServer other;
    other.listenInternal(network::Socket::listeningSocketInternal(1, 0, 2, 6, 1, true));
    acceptor.setPort(other.port());
    std::stop_source stop;
    try {
        // Called on the test thread instead of through start(), so that the exception reaches the
        // catch below.
        acceptor.run(stop.get_token());
        FAIL() << "listening on a port in use succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(EADDRINUSE, std::system_category()));
        EXPECT_STREQ(error.what(), "failed to bind the listening socket: Address already in use");
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(listeningLines().empty());
}

// The stop request sets the thread's token before it wakes the accept; a connection that
// is accepted in between must be closed, not handed over.
TEST_F(ClientAcceptorTest, ConnectionAcceptedAfterTheStopRequestIsClosedWithoutHandOver)
{
    // A source of the test's own can set the token without waking the accept. It is declared
    // before the future because a future from std::async waits in its destructor for the run,
    // which still refers to this object.
    std::stop_source stop;
    std::future<void> running;
    {
        std::unique_lock lock(mutex);
        acceptor.setPort(0);
        running = std::async(std::launch::async, [&] { acceptor.run(stop.get_token()); });
        waitFor(lock, [&] { return !listeningLines().empty(); });
    }
    const auto port = static_cast<std::uint16_t>(
        std::stoi(listeningLines().front().substr(listeningPrefix.size())));
    const UniqueFd first = test::connectToLoopback(port);
    {
        std::unique_lock lock(mutex);
        // The first connection must be counted before the token is set; otherwise it could be
        // closed as well, and the final count would not be 1.
        waitFor(lock, [&] { return handedOver == 1; });
    }
    stop.request_stop(); // the token only: the accept is not woken
    const UniqueFd late = test::connectToLoopback(port);
    const auto ended
        = test::becomesReady(running, "the run to end at the connection after the stop");
    // Has to precede the assertion: ASSERT_TRUE returns on failure, and the future's destructor
    // would then wait for a run still blocked in accept.
    if (!ended) {
        acceptor.requestStop(); // wakes the accept, which then sees the token
    }
    ASSERT_TRUE(ended);
    running.get();
    std::lock_guard lock(mutex);
    EXPECT_EQ(handedOver, 1);
}

struct HandOverFailure {
    const char* name;
    std::function<void()> fail;
};

void PrintTo(const HandOverFailure& failure, std::ostream* stream)
{
    *stream << failure.name;
}

class ClientAcceptorHandOverTest : public ClientAcceptorTest,
                                   public testing::WithParamInterface<HandOverFailure> { };

TEST_P(ClientAcceptorHandOverTest, FailedHandOverClosesThatConnectionAndAcceptingGoesOn)
{
    bool failed = false;
    beforeHandOver = [&] {
        // exchange returns the old value: false for the first hand-over, which then fails, and
        // true for later ones.
        if (!std::exchange(failed, true)) {
            GetParam().fail();
        }
    };
    const std::uint16_t port = startListening();
    const UniqueFd failing = test::connectToLoopback(port);
    EXPECT_EQ(readWithTimeout(failing), 0);
    const UniqueFd next = test::connectToLoopback(port);
    std::unique_lock lock(mutex);
    // The first connection threw before it was counted, so this 1 belongs to the second.
    waitFor(lock, [&] { return handedOver == 1; });
    ASSERT_EQ(errorLines().size(), 1U);
    EXPECT_TRUE(errorLines().front().starts_with("Could not take over a connection: "))
        << errorLines().front();
}

INSTANTIATE_TEST_SUITE_P(Acceptor, ClientAcceptorHandOverTest,
    testing::Values(HandOverFailure {"ThreadStartFails",
                        [] {
                            throw std::system_error(
                                std::make_error_code(std::errc::resource_unavailable_try_again),
                                "failed to start a connection thread");
                        }},
        HandOverFailure {"OutOfMemory", [] { throw std::bad_alloc(); }},
        HandOverFailure {"SocketSetUpFails",
            [] {
                throw std::system_error(
                    EBADF, std::system_category(), "failed to switch the socket's blocking mode");
            }}),
    [](const auto& test) { return std::string(test.param.name); });

// Lowers the soft open-file limit for the life of the object.
class OpenFileLimit {
public:
    explicit OpenFileLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit moves, because an unprivileged process could not raise a lowered
        // hard limit again when the destructor restores the saved values.
        lowered.rlim_cur = soft;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
            throw std::system_error(errno, std::system_category(), "setrlimit");
        }
    }
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    OpenFileLimit(const OpenFileLimit&) = delete;
    OpenFileLimit& operator=(const OpenFileLimit&) = delete;

private:
    rlimit saved_ {};
};

UniqueFd tcpSocket()
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw std::system_error(errno, std::system_category(), "socket");
    }
    return fd;
}

void connectTo(const UniqueFd& client, std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::system_category(), "connect");
    }
}

TEST_F(ClientAcceptorTest, FloodPastTheOpenFileLimitIsReportedOnceAndAcceptingResumes)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the undefined-behaviour checks of this build need a free descriptor to "
                    "probe memory, and there is none while the table is full";
#endif
    constexpr int clientCount = 12;
    const std::uint16_t port = startListening();

    // The clients' descriptors exist before the limit drops; connecting needs no new one.
    std::vector<UniqueFd> clients;
    for (int count = 0; count < clientCount; ++count) {
        clients.push_back(tcpSocket());
    }
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);

    {
        // The limit is one above the highest descriptor number allowed, and dup gave the lowest
        // free one. If that is 40, the limit becomes 42 and leaves 40 and 41, so at most two of
        // the twelve connections can be held before the table is full.
        OpenFileLimit limit(static_cast<rlim_t>(lowestFree + 2));
        // The kernel completes these connects through the listen queue, so they do not depend on
        // the acceptor having a descriptor for its side.
        for (const auto& client : clients) {
            connectTo(client, port);
        }
        std::unique_lock lock(mutex);
        waitFor(lock, [&] { return !errorLines().empty(); });
        EXPECT_LT(handedOver, clientCount);
        EXPECT_EQ(errorLines().front(), "Could not accept a connection: Too many open files");

        // Free the descriptors: from now on each connection is closed as soon as it is taken.
        held.clear();
        // Changed under the same lock as the clearing, so no connection can slip into held in
        // between.
        hold = false;
    }
    std::unique_lock lock(mutex);
    waitFor(lock, [&] { return handedOver == clientCount; });
    // Every client got through in the end, and the whole shortage left a single error line.
    EXPECT_EQ(errorLines().size(), 1U);
}

} // namespace
} // namespace vardune::app
