#include "utils/io/socket.h"

#include "tests/support/bounded_wait.h"
#include "tests/support/loopback.h"
#include "utils/base/errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <future>
#include <system_error>

namespace vardune::network {
namespace {

SocketServer listenOnLoopback()
{
    SocketServer server;
    server.listenInternal(Socket::listeningSocketInternal(1, 0, 2, 6, 16, true, "127.0.0.1"));
    return server;
}

int socketOption(const Socket& socket, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native(), level, name, &value, &length), 0);
    return value;
}

// Sets one soft limit of the process until destroyed.
class ScopedSoftLimit {
public:
    ScopedSoftLimit(int resource, rlim_t soft)
        : resource_(resource)
    {
        EXPECT_EQ(::getrlimit(resource, &saved_), 0);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(resource, &lowered), 0);
    }
    ~ScopedSoftLimit() { ::setrlimit(resource_, &saved_); }
    ScopedSoftLimit(const ScopedSoftLimit&) = delete;
    ScopedSoftLimit& operator=(const ScopedSoftLimit&) = delete;

private:
    int resource_;
    rlimit saved_ {};
};

TEST(ConnectionLimitTest, IsTheLowerOfTheOpenFileAndThreadLimitsAndNamesIt)
{
    {
        const ScopedSoftLimit files(RLIMIT_NOFILE, 200);
        const ScopedSoftLimit threads(RLIMIT_NPROC, 300);
        const auto limit = connectionLimitAndCause();
        EXPECT_EQ(limit.connections, 200U);
        EXPECT_EQ(limit.setBy, "open files");
        EXPECT_EQ(connectionLimit(), 200U);
    }
    {
        const ScopedSoftLimit files(RLIMIT_NOFILE, 300);
        const ScopedSoftLimit threads(RLIMIT_NPROC, 200);
        const auto limit = connectionLimitAndCause();
        EXPECT_EQ(limit.connections, 200U);
        EXPECT_EQ(limit.setBy, "threads");
    }
}

TEST(SocketServerTest, AcceptsOnAKernelChosenPortWithNoDelayCloseOnExecAndACappedSendBuffer)
{
    SocketServer server = listenOnLoopback();
    ASSERT_NE(server.port(), 0);
    EXPECT_NE(socketOption(server.listeningSocket(), SOL_SOCKET, SO_REUSEADDR), 0);

    const UniqueFd client = test::connectToLoopback(server.port());
    Socket accepted = server.accept().socket();
    ASSERT_TRUE(accepted);
    EXPECT_NE(socketOption(accepted, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(::fcntl(accepted.native(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(accepted.native(), F_GETFL) & O_NONBLOCK, 0);
    // What the kernel reports includes the doubling it applies.
    EXPECT_EQ(socketOption(accepted, SOL_SOCKET, SO_SNDBUF), connectionSendBuffer);
}

TEST(SocketServerTest, BlockedAcceptEndsWithStopRequestedWhenTheStopSourceIsSignalled)
{
    io::StopSource stop;
    SocketServer server = listenOnLoopback();
    server.setStopSource(stop);
    auto accepting = std::async(std::launch::async, [&] { return server.accept(); });
    stop.requestStop();
    const auto ended = test::becomesReady(accepting, "the stop to end the blocked accept");
    if (!ended) {
        const UniqueFd release = test::connectToLoopback(server.port());
        accepting.wait();
    }
    ASSERT_TRUE(ended);
    EXPECT_THROW(accepting.get(), StopRequested);
}

TEST(SocketServerTest, PendingStopWinsOverAPendingConnection)
{
    io::StopSource stop;
    SocketServer server = listenOnLoopback();
    server.setStopSource(stop);
    const UniqueFd client = test::connectToLoopback(server.port());
    stop.requestStop();
    EXPECT_THROW(server.accept(), StopRequested);
    stop.reset();
    EXPECT_TRUE(server.accept().socket());
}

TEST(SocketServerTest, BindingABusyPortThrowsTheSystemError)
{
    SocketServer first = listenOnLoopback();
    try {
        Socket::listeningSocketInternal(1, first.port(), 2, 6, 16, false, "127.0.0.1");
        FAIL() << "bound a busy port";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(EADDRINUSE, std::system_category()));
    }
}

TEST(SocketTest, NonBlockingReceiveAndSendReportWouldBlockEndOfStreamAndErrors)
{
    test::LoopbackPair pair = test::makeLoopbackPair();
    Socket& socket = pair.server;
    socket.makeNonBlocking(true);
    std::array<char, 16> buffer {};

    EXPECT_EQ(socket.receive(buffer.data(), buffer.size(), 0), std::nullopt);

    ASSERT_EQ(::send(pair.client.get(), "abc", 3, 0), 3);
    EXPECT_EQ(socket.receive(buffer.data(), 2, MSG_WAITALL), 2U);
    EXPECT_EQ(socket.receive(buffer.data() + 2, buffer.size(), 0), 1U);
    EXPECT_EQ(std::string_view(buffer.data(), 3), "abc");

    EXPECT_EQ(socket.send("xyz", 3, 0), 3U);
    char echoed[3];
    ASSERT_EQ(::recv(pair.client.get(), echoed, 3, MSG_WAITALL), 3);

    pair.client.reset();
    EXPECT_EQ(socket.receive(buffer.data(), buffer.size(), 0), 0U);
    // The peer is gone: sending fails with an error instead of killing us with SIGPIPE.
    EXPECT_THROW(for (int i = 0; i < 100; ++i) socket.send(buffer.data(), buffer.size(), 0),
        std::system_error);
}

TEST(SocketTest, SendReturnsZeroWhenTheSocketBufferIsFull)
{
    test::LoopbackPair pair = test::makeLoopbackPair();
    pair.server.makeNonBlocking(true);
    std::vector<char> chunk(1 << 16, 'x');
    std::size_t sent = 0;
    for (int i = 0; i < 10'000; ++i) {
        sent = pair.server.send(chunk.data(), chunk.size(), 0);
        if (sent == 0) {
            break;
        }
    }
    EXPECT_EQ(sent, 0U);
}

} // namespace
} // namespace vardune::network
