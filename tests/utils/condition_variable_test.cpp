#include "utils/condition_variable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vardune::lockFree {
namespace {

TEST(ConditionVariableTest, NotificationBeforeTheWaitMakesItReturnAtOnce)
{
    ConditionVariable condition;
    ConditionVariable::Tracker tracker;
    condition.notify_all();
    condition.wait(tracker);

    // The tracker has now seen that notification; the next wait needs a new one.
    std::jthread notifier([&] { condition.notify_all(); });
    condition.wait(tracker);
}

// Two threads hand a turn back and forth, each checking its condition before waiting:
// a lost wake-up between the check and the wait would hang the exchange.
TEST(ConditionVariableTest, LosesNoWakeUpBetweenCheckAndWait)
{
    constexpr int rounds = 20000;
    ConditionVariable condition;
    std::atomic<int> turn {0};

    auto player = [&](int parity) {
        ConditionVariable::Tracker tracker;
        for (int round = parity; round < rounds; round += 2) {
            while (turn.load() != round) {
                condition.wait(tracker);
            }
            turn.store(round + 1);
            condition.notify_all();
        }
    };
    std::jthread odd(player, 1);
    player(0);
    odd.join();
    EXPECT_EQ(turn.load(), rounds);
}

} // namespace
} // namespace vardune::lockFree
