#pragma once

#include <atomic>
#include <cstdint>

namespace vardune::lockFree {

// A condition variable that needs no mutex: a 32-bit counter that notify_all advances.
// A waiter keeps a Tracker with the last counter value it has seen, so a notification
// that comes after that point and before the wait is not lost: the wait returns at once.
// wait may also return without a notification; callers re-check their own state.
//
// The counter is waited on with the system's own address wait: the futex behind
// std::atomic::wait on Linux, WaitOnAddress on Windows (the mingw std::atomic::wait loses
// wake-ups there).
class ConditionVariable {
public:
    class Tracker {
    public:
        // The initial state is the point before any notification.
        constexpr Tracker() noexcept = default;

    private:
        friend class ConditionVariable;
        std::uint32_t seen_ = 0;
    };

    ConditionVariable() noexcept = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Blocks until notify_all has been called since the point the tracker records, then
    // moves the tracker to the current point.
    void wait(Tracker& tracker) noexcept;

    // Wakes every thread waiting now; never blocks. Any thread may call it.
    void notify_all() noexcept;

private:
    std::atomic<std::uint32_t> counter_ {0};
};

} // namespace vardune::lockFree
