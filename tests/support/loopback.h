#pragma once

#include "utils/socket.h"
#include "utils/unique_fd.h"

#include <cstdint>

namespace vardune::test {

// Connects a blocking client socket to a port on 127.0.0.1. Throws std::system_error.
UniqueFd connectToLoopback(std::uint16_t port);

// A connected TCP pair on loopback: `server` as the server's accept hands it out (blocking,
// TCP_NODELAY), `client` a plain blocking descriptor for the test to drive.
struct LoopbackPair {
    network::Socket server;
    UniqueFd client;
};

LoopbackPair makeLoopbackPair();

// Waits on the kernel, 10 s at most, until the descriptor reports one of `events` (poll
// bits); a failed assertion otherwise. For checking what a socket sees without asking the
// code under test.
void awaitReadiness(int fd, short events);

} // namespace vardune::test
