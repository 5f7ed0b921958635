#include "utils/thread/condition_variable.h"

#include "tests/support/bounded_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string_view>
#include <thread>

namespace vardune::lockFree {
namespace {

// Waits on a thread of its own, so that a lost notification fails the test; one more
// notification then releases the waiter.
void expectWaitReturns(
    ConditionVariable& condition, ConditionVariable::Tracker& tracker, std::string_view what)
{
    auto waiting = std::async(std::launch::async, [&] { condition.wait(tracker); });
    const auto returned = test::becomesReady(waiting, what);
    if (!returned) {
        condition.notify_all();
    }
    EXPECT_TRUE(returned);
}

TEST(ConditionVariableTest, NotificationBeforeTheWaitMakesItReturnAtOnce)
{
    ConditionVariable condition;
    ConditionVariable::Tracker tracker;
    condition.notify_all();
    expectWaitReturns(condition, tracker, "a wait after a notification to return");

    // The tracker has now seen that notification; the next wait needs a new one.
    std::jthread notifier([&] { condition.notify_all(); });
    expectWaitReturns(condition, tracker, "a wait to return on a new notification");
}

// Two threads hand a turn back and forth, each checking its condition before waiting:
// a lost wake-up between the check and the wait would hang the exchange.
TEST(ConditionVariableTest, LosesNoWakeUpBetweenCheckAndWait)
{
    constexpr int rounds = 20000;
    ConditionVariable condition;
    std::atomic<int> turn {0};
    std::atomic<bool> giveUp {false};

    auto player = [&](int parity) {
        ConditionVariable::Tracker tracker;
        for (int round = parity; round < rounds && !giveUp; round += 2) {
            while (turn.load() != round && !giveUp) {
                condition.wait(tracker);
            }
            turn.store(round + 1);
            condition.notify_all();
        }
    };
    auto even = std::async(std::launch::async, player, 0);
    auto odd = std::async(std::launch::async, player, 1);
    auto finished = test::becomesReady(even, "the even player's last turn");
    if (finished) {
        finished = test::becomesReady(odd, "the odd player's last turn");
    }
    if (!finished) {
        giveUp = true;
        condition.notify_all();
    }
    ASSERT_TRUE(finished) << "the exchange stalled at turn " << turn.load();
    EXPECT_EQ(turn.load(), rounds);
}

} // namespace
} // namespace vardune::lockFree
