#pragma once

#include <cstddef>

namespace vardune::tools {

// The stack that every thread started after the call reserves, std::thread's included.
// Windows: nothing changes.
void setThreadStackSize(std::size_t bytes) noexcept;

// Gives the pages of the calling thread's stack that lie wholly below the caller's frame back
// to the system. Whatever a deeper call once left there is dead; the next call
// that goes as deep finds fresh zeroed pages. For a thread that idles for long after one deep
// phase (a connection after its TLS handshake). Does nothing where the stack cannot be found,
// and nothing on Windows.
void releaseUnusedStack() noexcept;

} // namespace vardune::tools
