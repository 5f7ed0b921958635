#include "utils/io/socket.h"

#include "tests/support/bounded_wait.h"
#include "tests/support/loopback.h"
#include "utils/base/errors.h"
#include "utils/io/socket_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vardune::network {
namespace {

// Port 0 lets the kernel pick a free port, so tests do not collide; port() then tells which one it
// was.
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
    // EXPECT, because ASSERT works only in functions that return void. If the call fails, the 0
    // set above is returned.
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

TEST(SocketServerTest, AcceptsOnAKernelChosenPortWithNoDelayCloseOnExecAndACappedSendBuffer)
{
    SocketServer server = listenOnLoopback();
    ASSERT_NE(server.port(), 0);
    EXPECT_NE(socketOption(server.listeningSocket(), SOL_SOCKET, SO_REUSEADDR), 0);

    // The kernel completes the connection from the listen queue, so this returns before accept()
    // is called and one thread is enough.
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
    // Declared before the server that refers to it, so it outlives the server.
    io::StopSource stop;
    SocketServer server = listenOnLoopback();
    server.setStopSource(stop);
    auto accepting = std::async(std::launch::async, [&] { return server.accept(); });
    // This may run before the other thread has reached accept() or while it blocks there; both
    // must end in StopRequested.
    stop.requestStop();
    const auto ended = test::becomesReady(accepting, "the stop to end the blocked accept");
    if (!ended) {
        // If the stop did not work, a connection lets accept() return. Otherwise the future's
        // destructor, which waits for the task, would hang the whole run.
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
    // Both a stop and a connection are ready, and the stop has priority.
    EXPECT_THROW(server.accept(), StopRequested);
    stop.reset();
    // No new client connects here: the earlier one is still queued, so the refused accept() did
    // not consume it.
    EXPECT_TRUE(server.accept().socket());
}

TEST(SocketServerTest, BindingABusyPortThrowsTheSystemError)
{
    // Stays alive through the test and so keeps the port busy.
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

    // No value means nothing has arrived yet, as opposed to 0, which is the end of the stream.
    EXPECT_EQ(socket.receive(buffer.data(), buffer.size(), 0), std::nullopt);

    ASSERT_EQ(::send(pair.client.get(), "abc", 3, 0), 3);
    // Takes two of the three bytes; the third stays in the kernel for the next call.
    EXPECT_EQ(socket.receive(buffer.data(), 2, MSG_WAITALL), 2U);
    EXPECT_EQ(socket.receive(buffer.data() + 2, buffer.size(), 0), 1U);
    EXPECT_EQ(std::string_view(buffer.data(), 3), "abc");

    EXPECT_EQ(socket.send("xyz", 3, 0), 3U);
    char echoed[3];
    // Also empties the client's receive queue: closing with unread data would reset the
    // connection, and the next receive would fail instead of seeing its end.
    ASSERT_EQ(::recv(pair.client.get(), echoed, 3, MSG_WAITALL), 3);

    pair.client.reset();
    // A send right after this may still succeed until the peer's reset arrives, so it is repeated
    // up to 100 times.
    EXPECT_EQ(socket.receive(buffer.data(), buffer.size(), 0), 0U);
    // The peer is gone: sending fails with an error instead of killing us with SIGPIPE.
    EXPECT_THROW(for (int i = 0; i < 100; ++i) socket.send(buffer.data(), buffer.size(), 0),
        std::system_error);
}

// The client never reads, so the buffers on both sides fill up. Sending then reports 0, where
// receive reports no value.
TEST(SocketTest, SendReturnsZeroWhenTheSocketBufferIsFull)
{
    test::LoopbackPair pair = test::makeLoopbackPair();
    pair.server.makeNonBlocking(true);
    std::vector<char> chunk(1 << 16, 'x');
    std::size_t sent = 0;
    // Bounds the test at 10,000 chunks of 64 KiB, about 625 MiB. If the buffer never fills, sent
    // stays above 0 and the check below fails.
    for (int i = 0; i < 10'000; ++i) {
        sent = pair.server.send(chunk.data(), chunk.size(), 0);
        if (sent == 0) {
            break;
        }
    }
    EXPECT_EQ(sent, 0U);
}

// A blocking client socket of the address's family, bound to `source` when given, connected to
// `address` and `port`; invalid when the connection was refused.
UniqueFd connectTo(const std::string& address, std::uint16_t port, const char* source = nullptr)
{
    const int family = addressFamily(address).value();
    sockaddr_storage storage {};
    socklen_t length = 0;
    auto fill = [&](const std::string& text, std::uint16_t at) {
        storage = {};
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(at);
            EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1);
            length = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(at);
            EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1);
            length = sizeof v6;
        }
    };
    UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (source != nullptr) {
        fill(source, 0);
        EXPECT_EQ(::bind(client.get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
    }
    fill(address, port);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        EXPECT_EQ(errno, ECONNREFUSED);
        return {};
    }
    return client;
}

TEST(ListenOnTest, EveryAddressTakesBothFamiliesOnOnePortAndPeersShowInTheirUsualForm)
{
    SocketServer server;
    for (Socket& socket : listenOn("::", 0, 16)) {
        server.listenInternal(std::move(socket));
    }
    struct Case {
        const char* to;
        const char* from;
        std::string address;
        const char* endpointStart;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.3", "127.0.0.3", "127.0.0.3:"}, // IPv4-mapped, shown as IPv4
        {"::1", "::1", "::1", "[::1]:"},
    };
    for (const auto& c : cases) {
        const UniqueFd client = connectTo(c.to, server.port(), c.from);
        ASSERT_TRUE(client) << c.to;
        const Socket accepted = server.accept().socket();
        EXPECT_EQ(accepted.peerAddress(), c.address);
        const std::string endpoint = accepted.peerEndpoint();
        EXPECT_EQ(endpoint.rfind(c.endpointStart, 0), 0U) << endpoint;
        EXPECT_GT(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)), 0) << endpoint;
    }
}

TEST(ListenOnTest, OneAddressRefusesTheOthersAndListenersTakeTurnsInAccepting)
{
    SocketServer server;
    for (Socket& socket : listenOn("127.0.0.2", 0, 16)) {
        server.listenInternal(std::move(socket));
    }
    for (Socket& socket : listenOn("::1", server.port(), 16)) {
        server.listenInternal(std::move(socket));
    }
    EXPECT_FALSE(connectTo("127.0.0.1", server.port()));

    // Two wait at the first listener, one at the second: the second's is not held back
    // until the first's backlog is empty.
    const UniqueFd clients[] = {connectTo("127.0.0.2", server.port(), "127.0.0.2"),
        connectTo("127.0.0.2", server.port(), "127.0.0.2"), connectTo("::1", server.port())};
    std::vector<std::string> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(server.accept().socket().peerAddress());
    }
    EXPECT_THAT(peers, testing::ElementsAre("127.0.0.2", "::1", "127.0.0.2"));
}

TEST(ListenOnTest, RejectsWhatIsNoAddressLiteral)
{
    for (const char* text : {"localhost", "127.0.0.1:80", "[::1]", "", "1.2.3", "::1%lo"}) {
        EXPECT_FALSE(addressFamily(text)) << text;
        EXPECT_THROW(listenOn(text, 0, 16), std::invalid_argument) << text;
    }
    EXPECT_EQ(addressFamily("0.0.0.0"), AF_INET);
    EXPECT_EQ(addressFamily("2001:db8::1"), AF_INET6);
    EXPECT_EQ(addressFamily("::ffff:192.0.2.1"), AF_INET6);
}

TEST(HostGroupTest, GroupsIpv6ByItsSlash64AndKeepsIpv4Whole)
{
    struct Case {
        const char* address;
        const char* group;
    };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
        {"2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1::/64"},
        {"2001:db8:0:2::1", "2001:db8:0:2::/64"},
        {"::1", "::/64"},
        {"fe80::1:2:3:4", "fe80::/64"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostGroup(c.address), c.group) << c.address;
    }
}

// A system's files under a fixture root, as systemThreadLimits reads them.
class SystemThreadLimitsTest : public testing::Test {
protected:
    void write(const std::string& path, const std::string& text)
    {
        const auto file = root_.path() / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    std::vector<std::string> limits()
    {
        std::vector<std::string> shown;
        for (const auto& limit : calls::systemThreadLimits(root_.path())) {
            shown.push_back(std::to_string(limit.value) + " " + limit.source);
        }
        return shown;
    }

    test::TempDir root_;
};

TEST_F(SystemThreadLimitsTest, EachLimitLessWhatIsInUseAndTheLowestCgroupUpTheTree)
{
    write("proc/loadavg", "0.20 0.18 0.12 1/300 11206\n");
    write("proc/sys/kernel/pid_max", "32768\n");
    write("proc/sys/kernel/threads-max", "126000\n");
    write("proc/sys/vm/max_map_count", "65530\n");
    write("proc/self/maps", std::string(40, '\n'));
    write("proc/self/cgroup", "0::/system.slice/corvane.service\n");
    write("sys/fs/cgroup/system.slice/corvane.service/pids.max", "max\n");
    write("sys/fs/cgroup/system.slice/corvane.service/pids.current", "3\n");
    write("sys/fs/cgroup/system.slice/pids.max", "5000\n");
    write("sys/fs/cgroup/system.slice/pids.current", "200\n");
    EXPECT_THAT(limits(),
        testing::ElementsAre("32468 kernel.pid_max (32768, 300 tasks in use)",
            "125700 kernel.threads-max (126000, 300 tasks in use)",
            "32745 vm.max_map_count (65530, 40 in use, two per thread)",
            "4800 pids.max of the cgroup /system.slice (5000, 200 in use)"));
}

TEST_F(SystemThreadLimitsTest, ReadsAVersionOnePidsControllerAndSkipsWhatIsMissingOrUnreadable)
{
    write("proc/sys/kernel/pid_max", "junk\n");
    write("proc/self/cgroup", "9:name=systemd:/\n8:pids:/corvane\n0::/\n");
    write("sys/fs/cgroup/pids/corvane/pids.max", "40\n");
    write("sys/fs/cgroup/pids/corvane/pids.current", "2\n");
    EXPECT_THAT(
        limits(), testing::ElementsAre("38 pids.max of the cgroup /corvane (40, 2 in use)"));
}

TEST(ConnectionLimitTest, IsTheLowestProcessLimitAndNamesIt)
{
    const test::TempDir noSystemFiles;
    {
        const ScopedSoftLimit files(RLIMIT_NOFILE, 200);
        const ScopedSoftLimit threads(RLIMIT_NPROC, 300);
        const ConnectionLimit limit = connectionLimit(noSystemFiles.path());
        EXPECT_EQ(limit.value, 200U);
        EXPECT_EQ(limit.source, "the open-file limit (RLIMIT_NOFILE 200)");
    }
    {
        const ScopedSoftLimit files(RLIMIT_NOFILE, 300);
        const ScopedSoftLimit threads(RLIMIT_NPROC, 200);
        const ConnectionLimit limit = connectionLimit(noSystemFiles.path());
        // Room is kept for the server's own threads.
        EXPECT_EQ(limit.value, 168U);
        EXPECT_EQ(limit.source, "the process limit (RLIMIT_NPROC 200)");
    }
}

} // namespace
} // namespace vardune::network
