#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>

namespace vardune::io {

// Waits until one of the descriptors reports an event of its request, or the timeout has
// passed (none: no limit). Returns the number of ready entries, 0 on timeout; revents are
// filled in. EINTR is retried with the time left. Throws std::system_error on failure.
int wait(std::span<pollfd> items, std::optional<std::chrono::nanoseconds> timeout);

} // namespace vardune::io
