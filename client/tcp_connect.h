#pragma once

#include "utils/io/socket.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace vardune::client {

// Connects to the first address of the host that accepts, each attempt bounded by the
// timeout. The socket has TCP_NODELAY set. Throws ConnectError naming host, port and reason.
network::Socket connectTcp(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace vardune::client
