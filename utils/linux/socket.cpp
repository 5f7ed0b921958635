/*
 * Makes listening sockets, accepts and opens TCP connections, and moves bytes over them. A
 * listener from listeningSocketInternal is handed to SocketServer, whose accept waits on it
 * together with the stop source and returns non-blocking connections. Socket::connect goes the
 * other way: it resolves a host, tries its addresses in turn through tryConnect and returns a
 * blocking socket. Failed calls outside connect mostly pass through throwSystemError, whose system
 * category is what isTransientAcceptError looks for when it sorts accept failures.
 */
#include "utils/socket.h"

#include "utils/errors.h"
#include "utils/linux/wait.h"

#include "utils/format.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace vardune::network {
namespace {

// Reads errno, so it has to follow the failed call directly, with nothing between them that could
// change errno.
[[noreturn]] void throwSystemError(const char* what)
{
    throw std::system_error(errno, std::system_category(), what);
}

// 0 on success, otherwise the errno of the failed attempt.
int tryConnect(int fd, const addrinfo& address, std::chrono::milliseconds timeout)
{
    // The socket is non-blocking during the attempt, because a blocking connect could not be held
    // to the timeout. The saved flags are put back only on success; after a failure the caller
    // drops the socket.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return errno;
        pollfd item {fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&item, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0)
            return errno;
        if (ready == 0)
            return ETIMEDOUT;
        // A ready poll says only that the attempt is over. A refused connection is ready too, and
        // SO_ERROR then holds ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return errno;
        if (error != 0)
            return error;
    }
    if (::fcntl(fd, F_SETFL, flags) < 0)
        return errno;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return 0;
}

} // namespace

int Socket::maxBacklog() noexcept
{
    return SOMAXCONN;
}

Socket Socket::listeningSocketInternal(int type, std::uint16_t port, int family, int protocol,
    int backlog, bool reuseAddress, const std::optional<std::string>& localAddress)
{
    // The address below is a sockaddr_in, which can hold nothing but IPv4.
    if (family != AF_INET) {
        throw std::invalid_argument("internal error: only IPv4 listening sockets are supported");
    }
    // Setting both flags at creation leaves no moment in which another thread's fork and exec
    // could inherit the socket. SocketServer::accept relies on the non-blocking mode.
    Socket socket(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
    if (!socket) {
        throwSystemError("failed to create the listening socket");
    }
    // The option has to be set before bind, which is where the kernel looks at it.
    if (reuseAddress) {
        const int on = 1;
        if (::setsockopt(socket.native(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            throwSystemError("failed to set SO_REUSEADDR on the listening socket");
        }
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // inet_pton overwrites the wildcard address set above. It resolves no names, so "localhost" is
    // refused as well as "::1".
    if (localAddress && ::inet_pton(AF_INET, localAddress->c_str(), &address.sin_addr) != 1) {
        throw std::invalid_argument("invalid IPv4 address \"" + *localAddress + "\"");
    }
    if (::bind(socket.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwSystemError("failed to bind the listening socket");
    }
    if (::listen(socket.native(), backlog) != 0) {
        throwSystemError("failed to listen");
    }
    return socket;
}

void Socket::makeNonBlocking(bool nonBlocking)
{
    const int flags = ::fcntl(native(), F_GETFL);
    if (flags < 0) {
        throwSystemError("failed to read the socket flags");
    }
    // Only O_NONBLOCK changes and the other flags are kept; when the mode is already right, the
    // second call is saved.
    const int wanted = nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted != flags && ::fcntl(native(), F_SETFL, wanted) != 0) {
        throwSystemError("failed to switch the socket's blocking mode");
    }
}

std::uint16_t Socket::localPort() const
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (::getsockname(native(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throwSystemError("failed to read the socket's local address");
    }
    return ntohs(address.sin_port);
}

std::string Socket::peerAddress() const
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    // A socket from connect may have an IPv6 peer; its family differs, so the result is empty.
    if (::getpeername(native(), reinterpret_cast<sockaddr*>(&address), &length) != 0
        || address.sin_family != AF_INET) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.sin_addr);
    return vformat("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::optional<std::size_t> Socket::receive(void* buffer, std::size_t length, int flags)
{
    for (;;) {
        const ssize_t count = ::recv(native(), buffer, length, flags);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        // No data yet must stay distinct from a count of 0, which the caller takes as the peer's
        // end of the stream.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            throwSystemError("failed to receive from the socket");
        }
    }
}

std::size_t Socket::send(const void* data, std::size_t length, int flags)
{
    for (;;) {
        // With MSG_NOSIGNAL a send to a closed connection fails with EPIPE and ends in the
        // exception below. The count may be less than length; sending the rest is up to the
        // caller.
        const ssize_t count = ::send(native(), data, length, flags | MSG_NOSIGNAL);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            throwSystemError("failed to send over the socket");
        }
    }
}

Socket Socket::connect(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    addrinfo hints {};
    // Both IPv4 and IPv6 addresses are wanted. Asking for stream sockets keeps the same address
    // from being listed once per socket type, and the port is a number, so no service name is
    // looked up.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        status != 0) {
        throw ConnectFailed(
            vformat("could not resolve host \"{}\": {}", host, ::gai_strerror(status)));
    }
    // Frees the list on return and on throw alike; the loop below walks it through the raw
    // pointer.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    // Each failed attempt overwrites this, so the message gives the reason of the last address
    // only. The timeout counts per address: two silent addresses at 3 s each take about 6 s.
    int lastError = EADDRNOTAVAIL;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Socket socket(::socket(
            address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (!socket) {
            lastError = errno;
            continue;
        }
        lastError = tryConnect(socket.native(), *address, timeout);
        if (lastError == 0)
            return socket;
    }
    throw ConnectFailed(
        vformat("could not connect to {} port {}: {}", host, port, std::strerror(lastError)));
}

SocketDevice SocketServer::accept()
{
    if (!listening_) {
        throw std::logic_error("internal error: accept without a listening socket");
    }
    for (;;) {
        pollfd item {listening_.native(), POLLIN, 0};
        io::wait({&item, 1}, std::nullopt, stopSource_);
        // Tested before the socket's result, so a stop wins even when a connection is ready too;
        // that connection is left in the listen queue.
        if (stopSource_ != nullptr && stopSource_->isSignalled()) {
            throw StopRequested();
        }
        // The wait ended with nothing to report on the socket, and accept would find no
        // connection.
        if (item.revents == 0) {
            continue;
        }
        Socket accepted(
            ::accept4(listening_.native(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted) {
            // The listening socket is non-blocking, so a connection that vanished between the
            // wait and the accept only sends us back to waiting.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            throwSystemError("failed to accept a connection");
        }
        // Small packets leave one after another; Nagle's algorithm would hold each back until
        // the peer's delayed acknowledgement of the one before. Failing to set it only costs
        // latency.
        const int on = 1;
        ::setsockopt(accepted.native(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        capSendBuffer(accepted);
        return SocketDevice(std::move(accepted));
    }
}

bool isResourceExhaustion(const std::error_code& code) noexcept
{
    // The values below are errno numbers and mean nothing in other categories. Both categories
    // count: File throws in the generic one, the sockets here in the system one.
    if (code.category() != std::system_category() && code.category() != std::generic_category()) {
        return false;
    }
    switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN: // a thread could not be created
        return true;
    default:
        return false;
    }
}

// Besides the peer giving up and a firewall's refusal, Linux reports a pending network error
// of the new connection here.
bool isTransientAcceptError(const std::error_code& code) noexcept
{
    if (isResourceExhaustion(code)) {
        return true;
    }
    // Narrower than the test for exhaustion: ECONNABORTED from accept is transient, but the same
    // number in the generic category is not.
    if (code.category() != std::system_category()) {
        return false;
    }
    switch (code.value()) {
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

void raiseConnectionLimit() noexcept
{
    rlimit limit {};
    // A process may raise its soft limit up to the hard one without privileges: 1024 with a hard
    // limit of 4096 becomes 4096. If a call fails, the old limit stays.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void capSendBuffer(const Socket& socket) noexcept
{
    // Linux doubles the value it is given (room for its own bookkeeping), and a value set by
    // hand ends its growth of the buffer for this socket.
    const int sendBuffer = connectionSendBuffer / 2;
    ::setsockopt(socket.native(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

std::size_t connectionLimit() noexcept
{
    // The lowest finite limit wins: 4096 files and 2000 threads give 2000. A limit that is
    // infinite or cannot be read does not count. The soft limits are read, so raiseConnectionLimit
    // has to run first for its effect to show here.
    std::size_t result = std::numeric_limits<std::size_t>::max();
    for (const int resource : {RLIMIT_NOFILE, RLIMIT_NPROC}) {
        rlimit limit {};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            result = std::min(result, static_cast<std::size_t>(limit.rlim_cur));
        }
    }
    return result;
}

} // namespace vardune::network
