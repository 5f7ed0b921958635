#include "utils/socket.h"

#include "utils/errors.h"
#include "utils/wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vardune::network {
namespace {

[[noreturn]] void throwSystemError(const char* what)
{
    throw std::system_error(errno, std::system_category(), what);
}

} // namespace

Socket Socket::listeningSocketInternal(int type, std::uint16_t port, int family, int protocol,
    int backlog, bool reuseAddress, const std::optional<std::string>& localAddress)
{
    if (family != AF_INET) {
        throw std::invalid_argument("internal error: only IPv4 listening sockets are supported");
    }
    Socket socket(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
    if (!socket) {
        throwSystemError("failed to create the listening socket");
    }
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

std::optional<std::size_t> Socket::receive(void* buffer, std::size_t length, int flags)
{
    for (;;) {
        const ssize_t count = ::recv(native(), buffer, length, flags);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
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

SocketDevice SocketServer::accept()
{
    if (!listening_) {
        throw std::logic_error("internal error: accept without a listening socket");
    }
    for (;;) {
        pollfd items[2] = {{listening_.native(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (stopSource_ != nullptr) {
            items[1].fd = stopSource_->handle();
        }
        io::wait(items, std::nullopt);
        if (items[1].revents != 0) {
            throw StopRequested();
        }
        if (items[0].revents == 0) {
            continue;
        }
        Socket accepted(::accept4(listening_.native(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted) {
            // The listening socket is non-blocking, so a connection that vanished between the
            // wait and the accept only sends us back to waiting.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            throwSystemError("failed to accept a connection");
        }
        // Each packet leaves as two TLS records; Nagle's algorithm would hold the second back
        // until the peer's delayed acknowledgement. Failing to set it only costs latency.
        const int on = 1;
        ::setsockopt(accepted.native(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return SocketDevice(std::move(accepted));
    }
}

} // namespace vardune::network
