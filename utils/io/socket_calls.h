#pragma once

// The socket calls and the process limits whose form differs between the systems, for the
// socket sources alone: utils/io/socket.cpp holds what both systems do with them,
// utils/io/<system>/socket.cpp the calls and their error tables.

#include "utils/base/native_handle.h"
#include "utils/io/socket.h"
#include "utils/io/stop_source.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vardune::network::calls {

// The error of the socket call that failed last on this thread (errno; WSAGetLastError),
// numbered as std::system_category numbers it.
int lastError() noexcept;

// Throws std::system_error with lastError and `what`.
[[noreturn]] void throwLastError(const char* what);

// What an error of a call means: nothing can move now on a non-blocking socket; a signal
// interrupted the call, which is to be made again; a non-blocking connect has begun.
bool wouldBlock(int error) noexcept;
bool interrupted(int error) noexcept;
bool connectPending(int error) noexcept;

// The error of a connect to a host that has no address to try.
int noAddressError() noexcept;

// The errors of the system category that mean resources ran out, and those that concern
// only the connection being accepted (see isTransientAcceptError).
std::span<const int> resourceExhaustionErrors() noexcept;
std::span<const int> transientAcceptErrors() noexcept;

// getaddrinfo; 0 or its failure, whose text resolveErrorText gives.
int resolve(const char* host, const char* service, const addrinfo& hints, addrinfo*& found);
std::string resolveErrorText(int status);

// A new socket, blocking and never inherited by child processes; invalid on failure.
Socket open(int family, int type, int protocol);

// 0 on success, otherwise -1 (see lastError).
int setBlocking(NativeSocket socket, bool blocking) noexcept;
int setOption(NativeSocket socket, int level, int name, int value) noexcept;
int getOption(NativeSocket socket, int level, int name, int& value) noexcept;

// Waits until a connect that has begun is over: 0 then (SO_ERROR says how it ended),
// otherwise the error of the wait, a timeout's too.
int awaitConnect(NativeSocket socket, std::chrono::milliseconds timeout) noexcept;

// At most `length` bytes, one call; the count, or -1 (see lastError). send raises no signal
// for a connection the peer closed.
std::ptrdiff_t receive(NativeSocket socket, void* buffer, std::size_t length, int flags) noexcept;
std::ptrdiff_t send(NativeSocket socket, const void* data, std::size_t length, int flags) noexcept;

// Sets how the listening socket shares its address with others before it is bound; throws
// std::system_error on failure.
void setAddressSharing(NativeSocket socket, bool reuseAddress);

// Sets the socket's send buffer to hold `bytes` of data; a failure leaves it as it was.
void setSendBuffer(NativeSocket socket, int bytes) noexcept;

// Takes a pending connection from the non-blocking listening socket, in the mode
// SocketServer::accept hands it out; invalid when there is none or accepting failed (see
// lastError). Throws std::system_error when the accepted socket cannot be put in that mode.
Socket accept(const Socket& listening);

// What one accept loop waits on for connections to arrive at its listening sockets, which
// must outlive it.
class ConnectionWait {
public:
    // Throws std::system_error when a socket cannot be waited on.
    explicit ConnectionWait(std::span<const Socket> listening);

    // Returns once a connection may be pending or the stop source (none: only connections
    // are waited for) is signalled, and also at times without either: the caller then tries
    // to accept again. Throws std::system_error when waiting fails.
    void wait(const io::StopSource* stopSource);

private:
    std::vector<NativeSocket> listening_;
    // What the system sets when a connection arrives at any of them (Windows); empty where
    // the sockets themselves are waited on (Linux).
    UniqueHandle event_;
};

// The process's limits on open descriptors, soft (what holds now) and hard (how far the
// process may raise the soft one), and on its threads (the soft one); the largest value
// where the system sets none or cannot say.
struct ProcessLimit {
    std::size_t soft;
    std::size_t hard;
};
ProcessLimit descriptorLimit() noexcept;
std::size_t threadLimit() noexcept;

// The system's limits on the threads the process may start, beside its thread limit: each
// says how many more threads it lets the process start now and what sets it. Read from the
// files under `root` (the root directory on a live system: /proc, /sys) that are there; a
// test points it at a fixture folder. None on Windows.
std::vector<ConnectionLimit> systemThreadLimits(const std::filesystem::path& root);

// Sets the soft limit on open descriptors; a failure leaves it as it was.
void setDescriptorLimit(std::size_t soft) noexcept;

} // namespace vardune::network::calls
