#pragma once

#include "utils/base/native_handle.h"
#include "utils/io/socket.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vardune::test {

// Connects a blocking client socket to a port on 127.0.0.1. Throws std::system_error.
UniqueSocket connectToLoopback(std::uint16_t port);

// A connected TCP pair on loopback: `server` as the server's accept hands it out (blocking,
// TCP_NODELAY), `client` a plain blocking socket for the test to drive.
struct LoopbackPair {
    network::Socket server;
    UniqueSocket client;
};

LoopbackPair makeLoopbackPair();

// What one side of a connection sees, for waiting on the system without asking the code
// under test. Windows cannot see the peer's close of its sending side before the data
// ahead of it is read; there peerClosedSending waits only for that data.
enum class Readiness { readable, peerClosedSending, broken };

// Waits 10 s at most until the socket reports the readiness; a failed assertion otherwise.
void awaitReadiness(NativeSocket socket, Readiness readiness);

// The plain socket calls the tests drive a peer with, on either system; failures are
// failed assertions.
void sendAll(NativeSocket socket, std::string_view data);
std::size_t receiveSome(NativeSocket socket, char* buffer, std::size_t size);
void shutdownSending(NativeSocket socket);
// Closes the socket with a reset (SO_LINGER of 0) instead of a FIN.
void closeWithReset(UniqueSocket& socket);

// True under wine, which reports a peer's reset as a graceful close (FD_CLOSE without an
// error, and a receive of 0 bytes), so that a reset cannot be told from a FIN there.
bool resetLooksGraceful();

} // namespace vardune::test
