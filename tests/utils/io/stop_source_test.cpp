#include "utils/io/stop_source.h"

#include "utils/io/linux/wait.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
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

TEST(StopSourceTest, RequestBeforeTheWaitEndsItAtOnce)
{
    StopSource stop;
    stop.requestStop();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait({}, 10s, &stop), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(stop.isSignalled()) << "a wait must not clear the stop source";
}

// Whether the thread is blocked in ppoll, as the kernel reports the system call it is in.
bool blockedInPpoll(pid_t thread)
{
    std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    call >> number;
    return number == SYS_ppoll;
}

TEST(StopSourceTest, WakesAWaitOnAnotherThread)
{
    StopSource stop;
    std::promise<pid_t> waiter;
    auto waiting = std::async(std::launch::async, [&] {
        waiter.set_value(::gettid());
        return wait({}, 30s, &stop);
    });
    // The request must find the other thread inside its wait, not on its way there.
    const pid_t thread = waiter.get_future().get();
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool blocked = false;
    while (!(blocked = blockedInPpoll(thread)) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    stop.requestStop();
    ASSERT_TRUE(blocked) << "the other thread never blocked in its wait";
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the wait was not woken";
    EXPECT_EQ(waiting.get(), 0);
}

// Two threads hand a turn back and forth through two stop sources, each resetting its own
// before it passes the turn on: a wake-up lost between the check of the flag and the wait,
// or to a reset, leaves one of them waiting until its limit.
TEST(StopSourceTest, NoWakeUpIsLostAcrossManyHandOvers)
{
    constexpr int rounds = 2000;
    StopSource ping;
    StopSource pong;
    auto passTurns = [](StopSource& mine, StopSource& theirs, bool first) {
        for (int round = 0; round < rounds; ++round) {
            if (!first || round > 0) {
                wait({}, 10s, &mine);
                if (!mine.isSignalled()) {
                    return round;
                }
                mine.reset();
            }
            theirs.requestStop();
        }
        return rounds;
    };
    auto other = std::async(std::launch::async, [&] { return passTurns(pong, ping, false); });
    EXPECT_EQ(passTurns(ping, pong, true), rounds) << "this thread missed a wake-up";
    EXPECT_EQ(other.get(), rounds) << "the other thread missed a wake-up";
}

TEST(WaitTest, ReturnsTheReadyDescriptorsOrTimesOut)
{
    StopSource stop;
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(event, 0);
    pollfd item {event, POLLIN, 0};
    EXPECT_EQ(wait({&item, 1}, 0ns, &stop), 0);
    EXPECT_EQ(wait({&item, 1}, 1ms, &stop), 0);
    EXPECT_EQ(wait({&item, 1}, 1ms), 0);
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(event, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(wait({&item, 1}, 10s, &stop), 1);
    EXPECT_NE(item.revents & POLLIN, 0);
    EXPECT_FALSE(stop.isSignalled());
    ::close(event);
}

} // namespace
} // namespace vardune::io
