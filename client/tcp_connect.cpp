/*
 * Opens a TCP connection and turns the socket layer's ConnectFailed into ConnectError with the
 * same message; other exceptions pass through.
 */
#include "client/tcp_connect.h"

#include "client/client.h"

namespace vardune::client {

network::Socket connectTcp(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    try {
        return network::Socket::connect(host, port, timeout);
    } catch (const network::ConnectFailed& error) {
        throw ConnectError(error.what());
    }
}

} // namespace vardune::client
