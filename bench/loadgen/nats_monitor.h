#pragma once

#include "bench/loadgen/event_loop.h"

#include <cstdint>
#include <string>

namespace vardune::bench {

// Asks the second peer's monitoring port for its list of connections, names included, the way
// an operator would (one HTTP request on a fresh connection), and times it from connect to the
// last byte. `names` counts the named connections in the answer.
ServerInfoResult listConnections(const std::string& host, std::uint16_t port, std::size_t limit);

} // namespace vardune::bench
