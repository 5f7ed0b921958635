#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vardune::windows {

inline constexpr std::uint32_t infiniteTimeout = 0xFFFFFFFF; // INFINITE

// Calls `waitFunction` with a timeout in milliseconds (a DWORD) until it returns anything but
// `timeoutResult`, or the timeout (none: no limit) has passed; returns its last result.
// Milliseconds are rounded up, so that the wait never ends early, and a long timeout is
// waited for in pieces below INFINITE.
template <class WaitFunction>
std::uint32_t wait(WaitFunction&& waitFunction, std::optional<std::chrono::nanoseconds> timeout,
    std::uint32_t timeoutResult)
{
    using Clock = std::chrono::steady_clock;
    if (!timeout) {
        for (;;) {
            if (const std::uint32_t result = waitFunction(infiniteTimeout);
                result != timeoutResult) {
                return result;
            }
        }
    }
    const auto deadline = Clock::now() + *timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const auto milliseconds = std::clamp<std::int64_t>(left.count(), 0, infiniteTimeout - 1);
        const std::uint32_t result = waitFunction(static_cast<std::uint32_t>(milliseconds));
        if (result != timeoutResult || milliseconds == 0) {
            return result;
        }
    }
}

} // namespace vardune::windows
