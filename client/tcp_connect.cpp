#include "client/tcp_connect.h"

#include "client/client.h"
#include "utils/format.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vardune::client {
namespace {

// 0 on success, otherwise the errno of the failed attempt.
int tryConnect(int fd, const addrinfo& address, std::chrono::milliseconds timeout)
{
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

network::Socket connectTcp(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        status != 0) {
        throw ConnectError(
            vformat("could not resolve host \"{}\": {}", host, ::gai_strerror(status)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    int lastError = EADDRNOTAVAIL;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        network::Socket socket(::socket(
            address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (!socket) {
            lastError = errno;
            continue;
        }
        lastError = tryConnect(socket.native(), *address, timeout);
        if (lastError == 0)
            return socket;
    }
    throw ConnectError(
        vformat("could not connect to {} port {}: {}", host, port, std::strerror(lastError)));
}

} // namespace vardune::client
