/*
 * Gives tests one set of blocking socket helpers over Winsock and POSIX, with the differences held
 * in a few aliases and constants. A pair is made by listening, connecting and accepting in turn on
 * one thread; the other helpers then drive or watch either end. Fatal assertions in them leave
 * only the helper, not the calling test.
 */
#include "tests/support/loopback.h"

// Winsock before windows.h, which GoogleTest brings in too.
#ifdef _WIN32
#include <winsock2.h>

#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <chrono>

namespace vardune::test {
namespace {

#ifdef _WIN32
using Length = int;
constexpr int sendNoSignal = 0; // Winsock raises no signal
constexpr int shutSending = SD_SEND;
int pollSockets(WSAPOLLFD* item, int milliseconds)
{
    return ::WSAPoll(item, 1, milliseconds);
}
#else
using Length = std::size_t;
// Without this flag, sending to a closed peer would raise SIGPIPE and end the test process.
constexpr int sendNoSignal = MSG_NOSIGNAL;
constexpr int shutSending = SHUT_WR;
int pollSockets(pollfd* item, int milliseconds)
{
    return ::poll(item, 1, milliseconds);
}
#endif

} // namespace

UniqueSocket connectToLoopback(std::uint16_t port)
{
    using namespace std::chrono_literals;
    return UniqueSocket(network::Socket::connect("127.0.0.1", port, 10s).release());
}

LoopbackPair makeLoopbackPair()
{
    network::SocketServer server;
    server.listenInternal(
        network::Socket::listeningSocketInternal(1, 0, 2, 6, 1, true, "127.0.0.1"));
    LoopbackPair pair;
    // The system completes the connection from the listen queue, so connecting before accept does
    // not deadlock.
    pair.client = connectToLoopback(server.port());
    pair.server = server.accept().socket();
    return pair;
}

void awaitReadiness(NativeSocket socket, Readiness readiness)
{
#ifdef _WIN32
    // WSAPoll reports POLLHUP by itself and rejects it as a requested event, so only POLLRDNORM is
    // asked for.
    const short events = POLLRDNORM;
    const short wanted = readiness == Readiness::broken ? short {POLLHUP} : short {POLLRDNORM};
    WSAPOLLFD item {socket, events, 0};
#else
    const short wanted = readiness == Readiness::readable ? short {POLLIN}
        : readiness == Readiness::peerClosedSending       ? short {POLLRDHUP}
                                                          : short {POLLHUP};
    pollfd item {socket, wanted, 0};
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls in slices of 100 ms so that the deadline is checked even when nothing happens. Other
    // bits in revents do not end the wait.
    while ((item.revents & wanted) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the socket did not become ready within 10 s";
        item.revents = 0;
        ASSERT_GE(pollSockets(&item, 100), 0);
    }
}

void sendAll(NativeSocket socket, std::string_view data)
{
    // One call must take all the data; a partial send counts as a failure. The cast uses send's
    // own return type, which differs between systems.
    ASSERT_EQ(::send(socket, data.data(), static_cast<Length>(data.size()), sendNoSignal),
        static_cast<decltype(::send(socket, data.data(), 0, 0))>(data.size()));
}

std::size_t receiveSome(NativeSocket socket, char* buffer, std::size_t size)
{
    const auto count = ::recv(socket, buffer, static_cast<Length>(size), 0);
    EXPECT_GE(count, 0);
    // An error also returns 0, like the end of the stream, but leaves a failed expectation behind.
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

void shutdownSending(NativeSocket socket)
{
    ASSERT_EQ(::shutdown(socket, shutSending), 0);
}

void closeWithReset(UniqueSocket& socket)
{
    // Must be set before the close, which then drops unsent data and sends a reset.
    const linger reset {1, 0};
    ASSERT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER,
                  reinterpret_cast<const char*>(&reset), sizeof reset),
        0);
    socket.reset();
}

bool resetLooksGraceful()
{
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function and the Windows one does not.
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

} // namespace vardune::test
