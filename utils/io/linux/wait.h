#pragma once

#include "utils/io/stop_source.h"

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>

namespace vardune::io {

// Waits until one of the descriptors reports an event of its request, the stop source (if
// given) is signalled, or the timeout has passed (none: no limit). Returns the number of
// ready entries, with their revents filled in; 0 when the timeout passed, and also when the
// stop source ended the wait (the caller tests isSignalled): a wait that begins signalled
// still reports the descriptors' readiness, one that a stop interrupts reports none. EINTR is
// retried with the time left. Throws std::system_error on failure.
int wait(std::span<pollfd> items, std::optional<std::chrono::nanoseconds> timeout,
    const StopSource* stopSource = nullptr);

} // namespace vardune::io
