#pragma once

#include <chrono>
#include <cstdint>

namespace vardune::chrono {

// Deadlines are points in 100-ns ticks. They are read from the steady clock: a deadline
// must not move when an administrator or NTP sets the wall clock.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Ticks>;

inline TimePoint now()
{
    return std::chrono::time_point_cast<Ticks>(std::chrono::steady_clock::now());
}

} // namespace vardune::chrono
