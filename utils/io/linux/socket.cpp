#include "utils/io/socket_calls.h"

#include "utils/io/linux/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <limits>

namespace vardune::network {
namespace calls {

int lastError() noexcept
{
    return errno;
}

bool wouldBlock(int error) noexcept
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool interrupted(int error) noexcept
{
    return error == EINTR;
}

bool connectPending(int error) noexcept
{
    return error == EINPROGRESS;
}

int noAddressError() noexcept
{
    return EADDRNOTAVAIL;
}

std::span<const int> resourceExhaustionErrors() noexcept
{
    // EAGAIN: a thread could not be created.
    static constexpr int errors[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN};
    return errors;
}

// Besides the peer giving up and a firewall's refusal, Linux reports a pending network error
// of the new connection here.
std::span<const int> transientAcceptErrors() noexcept
{
    static constexpr int errors[] = {ECONNABORTED, EPERM, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN,
        ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ETIMEDOUT};
    return errors;
}

int resolve(const char* host, const char* service, const addrinfo& hints, addrinfo*& found)
{
    return ::getaddrinfo(host, service, &hints, &found);
}

std::string resolveErrorText(int status)
{
    return ::gai_strerror(status);
}

Socket open(int family, int type, int protocol)
{
    return Socket(::socket(family, type | SOCK_CLOEXEC, protocol));
}

int setBlocking(NativeSocket socket, bool blocking) noexcept
{
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return wanted == flags ? 0 : ::fcntl(socket, F_SETFL, wanted);
}

int setOption(NativeSocket socket, int level, int name, int value) noexcept
{
    return ::setsockopt(socket, level, name, &value, sizeof value);
}

int getOption(NativeSocket socket, int level, int name, int& value) noexcept
{
    socklen_t length = sizeof value;
    return ::getsockopt(socket, level, name, &value, &length);
}

int awaitConnect(NativeSocket socket, std::chrono::milliseconds timeout) noexcept
{
    pollfd item {socket, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&item, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return errno;
    }
    return ready == 0 ? ETIMEDOUT : 0;
}

std::ptrdiff_t receive(NativeSocket socket, void* buffer, std::size_t length, int flags) noexcept
{
    return ::recv(socket, buffer, length, flags);
}

std::ptrdiff_t send(NativeSocket socket, const void* data, std::size_t length, int flags) noexcept
{
    return ::send(socket, data, length, flags | MSG_NOSIGNAL);
}

// SO_REUSEADDR lets a restarted server bind a port that still has connections in TIME_WAIT.
void setAddressSharing(NativeSocket socket, bool reuseAddress)
{
    if (reuseAddress && setOption(socket, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        throwLastError("failed to set SO_REUSEADDR on the listening socket");
    }
}

// Linux doubles the value it is given: room for its own bookkeeping.
void setSendBuffer(NativeSocket socket, int bytes) noexcept
{
    setOption(socket, SOL_SOCKET, SO_SNDBUF, bytes / 2);
}

// Every connection is served non-blocking: taking it so saves the event socket a call.
Socket accept(const Socket& listening)
{
    return Socket(::accept4(listening.native(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

// The listening descriptor itself is waited on.
ConnectionWait::ConnectionWait(const Socket& listening)
    : listening_(listening.native())
{
}

void ConnectionWait::wait(const io::StopSource* stopSource)
{
    pollfd item {listening_, POLLIN, 0};
    io::wait({&item, 1}, std::nullopt, stopSource);
}

namespace {

// No limit is the largest value.
static_assert(RLIM_INFINITY == std::numeric_limits<std::size_t>::max());

ProcessLimit limitOf(int resource) noexcept
{
    rlimit limit {};
    if (::getrlimit(resource, &limit) != 0) {
        return {RLIM_INFINITY, RLIM_INFINITY};
    }
    return {limit.rlim_cur, limit.rlim_max};
}

} // namespace

ProcessLimit descriptorLimit() noexcept
{
    return limitOf(RLIMIT_NOFILE);
}

std::size_t threadLimit() noexcept
{
    return limitOf(RLIMIT_NPROC).soft;
}

void setDescriptorLimit(std::size_t soft) noexcept
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace calls

} // namespace vardune::network
