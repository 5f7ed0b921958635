#include "server/connection_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vardune::server {
namespace {

using namespace std::chrono_literals;

// How many tasks the calling thread has run; a thread that was reused counts on.
thread_local int tasksOnThisThread = 0;

// Runs one task and returns the count of tasks its thread had run by then.
int runOne(ConnectionThreads& threads)
{
    std::promise<int> served;
    auto result = served.get_future();
    threads.start([&served]() noexcept { served.set_value(++tasksOnThisThread); });
    return result.get();
}

// Waits, without sleeping, until the condition holds; false when it did not within 10 s.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(ConnectionThreadsTest, ThreadWhoseTaskEndedServesTheNextTask)
{
    ConnectionThreads threads(4, 1h);
    EXPECT_EQ(runOne(threads), 1);
    ASSERT_TRUE(eventually([&] { return threads.idleCount() == 1; })) << "the thread never waited";
    EXPECT_EQ(runOne(threads), 2);
    EXPECT_EQ(threads.threadCount(), 1U);
}

TEST(ConnectionThreadsTest, ThreadsBeyondTheIdleLimitEnd)
{
    ConnectionThreads threads(1, 1h);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started = 0;
    for (int task = 0; task < 3; ++task) {
        threads.start([&started, released]() noexcept {
            ++started;
            released.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return started == 3; })) << "the tasks did not all start";
    EXPECT_EQ(threads.threadCount(), 3U);
    release.set_value();
    ASSERT_TRUE(eventually([&] { return threads.threadCount() == 1; }))
        << threads.threadCount() << " threads left, one may wait";
    EXPECT_EQ(threads.idleCount(), 1U);
}

TEST(ConnectionThreadsTest, WaitingThreadEndsAfterItsTimeout)
{
    ConnectionThreads threads(4, 10ms);
    EXPECT_EQ(runOne(threads), 1);
    ASSERT_TRUE(eventually([&] { return threads.threadCount() == 0; }))
        << "the waiting thread did not end";
    EXPECT_EQ(runOne(threads), 1);
}

TEST(ConnectionThreadsTest, StopEndsWaitingThreadsAndJoinsBusyOnes)
{
    ConnectionThreads threads(4, 1h);
    std::atomic<bool> stopping = false;
    std::atomic<bool> finished = false;
    std::promise<void> started;
    threads.start([&]() noexcept {
        started.set_value();
        while (!stopping)
            std::this_thread::yield();
        finished = true;
    });
    started.get_future().wait();
    runOne(threads);
    ASSERT_TRUE(eventually([&] { return threads.idleCount() == 1; })) << "the thread never waited";
    stopping = true;
    threads.stop();
    EXPECT_TRUE(finished);
    EXPECT_EQ(threads.threadCount(), 0U);
    // After the stop a task still runs, on a thread that ends with it.
    EXPECT_EQ(runOne(threads), 1);
    ASSERT_TRUE(eventually([&] { return threads.threadCount() == 0; }))
        << "a thread started after the stop waited for more";
}

} // namespace
} // namespace vardune::server
