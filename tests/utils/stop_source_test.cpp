/*
 * Checks that a stop source stays signalled until it is reset, and that its handle can be polled
 * through wait, which gives 1 when it is ready and 0 on a timeout.
 */
#include "utils/stop_source.h"

#include "utils/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vardune::io {
namespace {

using namespace std::chrono_literals;

TEST(StopSourceTest, StaysSignalledFromRequestUntilReset)
{
    StopSource stop;
    EXPECT_FALSE(stop.isSignalled());
    stop.requestStop();
    stop.requestStop();
    EXPECT_TRUE(stop.isSignalled());
    EXPECT_TRUE(stop.isSignalled());
    stop.reset();
    EXPECT_FALSE(stop.isSignalled());
}

TEST(StopSourceTest, WakesAWaitOnAnotherThread)
{
    StopSource stop;
    // Joined before the stop source is destroyed, being declared after it. The request may come
    // before or during the wait.
    std::jthread signaller([&] { stop.requestStop(); });
    pollfd item {stop.handle(), POLLIN, 0};
    EXPECT_EQ(wait({&item, 1}, 10s), 1);
}

TEST(WaitTest, TimesOutWithNothingReady)
{
    StopSource stop;
    pollfd item {stop.handle(), POLLIN, 0};
    EXPECT_EQ(wait({&item, 1}, 0ns), 0);
    EXPECT_EQ(wait({&item, 1}, 1ms), 0);
}

} // namespace
} // namespace vardune::io
