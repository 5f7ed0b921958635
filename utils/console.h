#pragma once

#include <cstdio>
#include <string_view>

namespace vardune::service {

// Writes `text` and a newline to the console stream and flushes it. A service has no
// console, and on Linux its streams go to the journal beside the entries of the event log:
// there it writes nothing, so that each event reaches the journal once.
void writeConsoleLine(std::FILE* stream, std::string_view text) noexcept;

} // namespace vardune::service
