#include "utils/thread/condition_variable.h"

#include <windows.h>

namespace vardune::lockFree {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void ConditionVariable::wait(Tracker& tracker) noexcept
{
    std::uint32_t current = counter_.load(std::memory_order_acquire);
    while (current == tracker.seen_) {
        // Returns at once if the counter has moved on; a spurious return is re-checked.
        ::WaitOnAddress(&counter_, &current, sizeof current, INFINITE);
        current = counter_.load(std::memory_order_acquire);
    }
    tracker.seen_ = current;
}

void ConditionVariable::notify_all() noexcept
{
    counter_.fetch_add(1, std::memory_order_release);
    ::WakeByAddressAll(&counter_);
}

} // namespace vardune::lockFree
