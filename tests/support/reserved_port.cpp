#include "tests/support/reserved_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace vardune::test {

ReservedPort::ReservedPort()
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    const int on = 1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (!socket_ || ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "reserve a port");
    port_ = ntohs(address.sin_port);
}

} // namespace vardune::test
