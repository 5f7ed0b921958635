#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace vardune::test {

UniqueFd connectToLoopback(std::uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw std::system_error(errno, std::system_category(), "socket");
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::system_category(), "connect");
    }
    return fd;
}

LoopbackPair makeLoopbackPair()
{
    network::SocketServer server;
    server.listenInternal(
        network::Socket::listeningSocketInternal(1, 0, 2, 6, 1, true, "127.0.0.1"));
    LoopbackPair pair;
    pair.client = connectToLoopback(server.port());
    pair.server = server.accept().socket();
    return pair;
}

void awaitReadiness(int fd, short events)
{
    pollfd item {fd, events, 0};
    ASSERT_EQ(::poll(&item, 1, 10'000), 1);
}

} // namespace vardune::test
