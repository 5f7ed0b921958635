#pragma once

#include "bench/loadgen/event_loop.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vardune::bench {

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    unsigned threads = 8;
    unsigned sources = 8;
    Protocol protocol = Protocol::Corvane;
    std::vector<pid_t> serverPids; // figures are summed over these processes
    std::uint16_t monitorPort = 0; // the second peer's monitoring port, for its connection list
    unsigned heartbeatSeconds = 60;
    std::size_t maxInflight = 64;
    std::size_t nameLength = 0;
    double handshakeSeconds = 0;
    std::size_t concurrency = 64;
    std::vector<std::size_t> levels;
    std::size_t latencyProbes = 0;
    double idleSeconds = 0;
    std::size_t idleAt = 0;
    std::size_t storm = 0;
    bool shutdown = false;
    double rampTimeout = 300;
    bool progress = true;
};

// Exits with the usage text on a malformed or contradictory command line.
Options parseOptions(int argc, char** argv);

const char* protocolName(Protocol protocol);

} // namespace vardune::bench
