#pragma once

#include <cstdint>

namespace vardune::tools {

// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t physicalMemory() noexcept;

} // namespace vardune::tools
