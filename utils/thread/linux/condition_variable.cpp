/*
 * Wakers advance the counter before waking, and a waiter hands the system the value it compared,
 * so a change in between makes the wait return instead of sleeping.
 */
#include "utils/thread/condition_variable.h"

namespace vardune::lockFree {

void ConditionVariable::wait(Tracker& tracker) noexcept
{
    std::uint32_t current = counter_.load(std::memory_order_acquire);
    while (current == tracker.seen_) {
        counter_.wait(current, std::memory_order_acquire);
        current = counter_.load(std::memory_order_acquire);
    }
    tracker.seen_ = current;
}

void ConditionVariable::notify_all() noexcept
{
    counter_.fetch_add(1, std::memory_order_release);
    counter_.notify_all();
}

} // namespace vardune::lockFree
