#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vardune::chrono {

// Deadlines are points in 100-ns ticks. They are read from the steady clock: a deadline
// must not move when an administrator or NTP sets the wall clock.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Ticks>;

inline TimePoint now()
{
    return std::chrono::time_point_cast<Ticks>(std::chrono::steady_clock::now());
}

// Where code that keeps deadlines reads "now": now() in the server, a clock moved by hand in
// tests. A connection hands its clock to everything on its thread that reads time.
using Clock = std::function<TimePoint()>;

// How long a wait for the deadline may last, seen at `now`: zero once it has passed, none
// (no limit) for one too far away to count in nanoseconds.
inline std::optional<std::chrono::nanoseconds> timeUntil(TimePoint deadline, TimePoint now)
{
    if (deadline <= now) {
        return std::chrono::nanoseconds::zero();
    }
    constexpr auto longest = std::chrono::duration_cast<Ticks>(std::chrono::nanoseconds::max());
    if (deadline - now >= longest) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

} // namespace vardune::chrono
