/*
 * Checks what a worker promises about its jobs: they run in posting order, and one that can no
 * longer run is abandoned instead. Jobs append to a shared log when they are run or abandoned, and
 * the fixture's tests compare that log with the expected sequence. Promises hold a job at a known
 * point, so that posts and stop requests land at a chosen moment without sleeps. Tests that start
 * the thread stop and join it before the final comparison, while others call the worker's loop
 * directly on the test thread. A last stress test counts outcomes instead of logging them.
 */
#include "server/worker.h"

#include "tests/support/bounded_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vardune::server {
namespace {

// What the jobs of one test did, in order.
class JobLog {
public:
    void add(std::string entry)
    {
        // Needed because entries come from two threads: the worker's when it runs a job, the
        // poster's when a post to a closed queue is abandoned.
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries()
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Logs before it calls its callback, so the entry is there even when the callback throws.
class RecordingJob : public WorkerJobBase {
public:
    RecordingJob(JobLog& log, std::string name, std::function<void()> onRun = {},
        std::function<void()> onAbandon = {})
        : log_(log)
        , name_(std::move(name))
        , onRun_(std::move(onRun))
        , onAbandon_(std::move(onAbandon))
    {
    }
    void run() override
    {
        log_.add("run " + name_);
        if (onRun_) {
            onRun_();
        }
    }
    void abandon() override
    {
        log_.add("abandon " + name_);
        if (onAbandon_) {
            onAbandon_();
        }
    }

private:
    JobLog& log_;
    std::string name_;
    std::function<void()> onRun_;
    std::function<void()> onAbandon_;
};

using Entries = std::vector<std::string>;

class WorkerTest : public testing::Test {
protected:
    void post(
        std::string name, std::function<void()> onRun = {}, std::function<void()> onAbandon = {})
    {
        worker.postJob(std::make_unique<RecordingJob>(
            log, std::move(name), std::move(onRun), std::move(onAbandon)));
    }

    // Posts a job and waits until the worker has run it.
    void postAndWaitUntilRun(const std::string& name)
    {
        // Shared with the job, which may still run after a wait that gave up.
        auto done = std::make_shared<std::promise<void>>();
        post(name, [done] { done->set_value(); });
        ASSERT_TRUE(test::becomesReady(done->get_future(), "the worker to run job " + name));
    }

    // Posts a job that blocks until `release` is given (or the wait gives up); the future
    // is ready once it runs.
    std::future<void> postBlocking(std::string name, std::promise<void>& release)
    {
        auto running = std::make_shared<std::promise<void>>();
        // Taken before the post, since the job may fulfil the promise at once.
        auto result = running->get_future();
        // The released future is shared because std::function needs a copyable callable and
        // std::future can only be moved. A promise gives out its future once, so each blocking job
        // needs a promise of its own.
        post(std::move(name), [running, released = release.get_future().share()] {
            running->set_value();
            released.wait_for(test::eventTimeout);
        });
        return result;
    }

    void stopAndJoin()
    {
        worker.requestStop();
        worker.join();
    }

    // Declared before the worker and so destroyed after it: jobs hold a reference to the log.
    JobLog log;
    Worker worker;
};

TEST_F(WorkerTest, JobsPostedBeforeStartRunInOrderOnceItStarts)
{
    post("a");
    post("b");
    worker.start();
    // Waiting for the last job proves that the earlier ones ran too; a stop noticed before that
    // could abandon them.
    postAndWaitUntilRun("c");
    stopAndJoin();
    EXPECT_EQ(log.entries(), (Entries {"run a", "run b", "run c"}));
}

TEST_F(WorkerTest, JobPostedWhileAnotherRunsRunsRightAfterIt)
{
    std::promise<void> releaseFirst;
    worker.start();
    const auto firstRunning = postBlocking("first", releaseFirst);
    ASSERT_TRUE(test::becomesReady(firstRunning, "the first job to run"));
    post("second");
    releaseFirst.set_value();
    postAndWaitUntilRun("third");
    stopAndJoin();
    EXPECT_EQ(log.entries(), (Entries {"run first", "run second", "run third"}));
}

TEST_F(WorkerTest, StopWhileDrainingStillRunsEveryQueuedJob)
{
    std::promise<void> releaseFirst;
    worker.start();
    const auto firstRunning = postBlocking("first", releaseFirst);
    ASSERT_TRUE(test::becomesReady(firstRunning, "the first job to run"));
    post("second");
    post("third");
    // Requested while the first job still blocks, so both later jobs are certain to be queued when
    // the stop arrives.
    worker.requestStop();
    releaseFirst.set_value();
    worker.join();
    // The queue is closed once the thread has been joined, so this post abandons its job on the
    // calling thread before it returns, and the log can be read without waiting.
    post("late");
    EXPECT_EQ(log.entries(), (Entries {"run first", "run second", "run third", "abandon late"}));
}

TEST_F(WorkerTest, StopWhileWaitingOnAnEmptyQueueEndsTheThreadAndClosesTheQueue)
{
    worker.start();
    postAndWaitUntilRun("a");
    stopAndJoin();
    post("b");
    post("c");
    EXPECT_EQ(log.entries(), (Entries {"run a", "abandon b", "abandon c"}));
}

TEST_F(WorkerTest, JobsQueuedWhenTheStopIsNoticedAreAbandonedInQueueOrder)
{
    post("a");
    // The exception must neither leave the loop nor keep "c" from being abandoned.
    post("b", {}, [] { throw std::runtime_error("abandon failed"); });
    post("c");
    std::stop_source stop;
    stop.request_stop();
    // Runs the loop on the test thread with a stop already requested, which makes the outcome
    // independent of timing.
    worker.run(stop.get_token());
    EXPECT_EQ(log.entries(), (Entries {"abandon a", "abandon b", "abandon c"}));
}

TEST_F(WorkerTest, AbandonErrorOfAPostReachesThePoster)
{
    worker.closeJobs();
    EXPECT_THROW(
        post("a", {}, [] { throw std::runtime_error("abandon failed"); }), std::runtime_error);
    EXPECT_EQ(log.entries(), (Entries {"abandon a"}));
}

TEST_F(WorkerTest, FailingJobClosesTheQueueBeforeItsExceptionLeavesRun)
{
    post("failing", [] { throw std::runtime_error("job failed"); });
    post("queued");
    std::stop_source stop;
    // No stop is ever requested here, so only the job's exception can end the loop.
    EXPECT_THROW(worker.run(stop.get_token()), std::runtime_error);
    post("later");
    EXPECT_EQ(log.entries(), (Entries {"run failing", "abandon queued", "abandon later"}));
}

TEST_F(WorkerTest, AJobCanPostToTheWorkerWhileRunningAndWhileAbandoned)
{
    worker.start();
    auto innerRun = std::make_shared<std::promise<void>>();
    // The inner post comes from the worker's own thread; it would hang if the worker held its
    // queue's lock while running a job.
    post("outer", [&, innerRun] { post("inner", [innerRun] { innerRun->set_value(); }); });
    ASSERT_TRUE(test::becomesReady(innerRun->get_future(), "the inner job to run"));
    stopAndJoin();
    post("closed", {}, [&] { post("nested"); });
    EXPECT_EQ(
        log.entries(), (Entries {"run outer", "run inner", "abandon closed", "abandon nested"}));
}

// Many threads post at once while the worker runs and is stopped: every job must be run or
// abandoned exactly once, and the jobs of one poster that ran are the first ones it posted,
// in order. The worker keeps draining while posts arrive, so the stop takes effect once the
// posters pause or finish.
TEST(WorkerConcurrencyTest, EveryJobIsRunOrAbandonedExactlyOnce)
{
    constexpr std::size_t posters = 8;
    constexpr std::size_t jobsPerPoster = 5000;
    constexpr std::size_t runsBeforeStop = 2000;

    // Atomic because the worker's thread counts runs, while a poster's thread may count abandons.
    struct Outcome {
        std::atomic<int> runs {0};
        std::atomic<int> abandons {0};
    };
    class CountingJob : public WorkerJobBase {
    public:
        CountingJob(Outcome& outcome, std::function<void()> onRun)
            : outcome_(outcome)
            , onRun_(std::move(onRun))
        {
        }
        void run() override
        {
            outcome_.runs.fetch_add(1);
            onRun_();
        }
        void abandon() override { outcome_.abandons.fetch_add(1); }

    private:
        Outcome& outcome_;
        std::function<void()> onRun_;
    };

    // A deque keeps references to its elements valid as it grows at the end, and the jobs hold
    // such references. The outer vectors never change size, so the posters can use their own
    // elements without a lock.
    std::vector<std::deque<Outcome>> outcomes(posters); // each grown by its poster only
    std::vector<std::vector<std::size_t>> runOrder(posters); // touched by the worker only
    std::size_t totalRuns = 0; // touched by the worker only
    std::promise<void> enoughRuns;

    Worker worker;
    auto postNext = [&](std::size_t poster) {
        // Read before the new outcome is added, so it is that outcome's index: 0 for a poster's
        // first job.
        const std::size_t sequence = outcomes[poster].size();
        worker.postJob(
            std::make_unique<CountingJob>(outcomes[poster].emplace_back(), [&, poster, sequence] {
                runOrder[poster].push_back(sequence);
                // Equality rather than "at least", since setting a promise a second time throws.
                if (++totalRuns == runsBeforeStop) {
                    enoughRuns.set_value();
                }
            }));
    };

    worker.start();
    {
        // Joined at the end of this scope, even when the assertion below returns early, so no
        // poster outlives the data it uses.
        std::vector<std::jthread> threads;
        for (std::size_t poster = 0; poster < posters; ++poster) {
            threads.emplace_back([&, poster] {
                for (std::size_t count = 0; count < jobsPerPoster; ++count) {
                    postNext(poster);
                }
            });
        }
        const auto enough = test::becomesReady(enoughRuns.get_future(), "the worker's first runs");
        worker.requestStop();
        ASSERT_TRUE(enough);
    }
    // After the join, the run order and the total can be read here without a lock.
    worker.join();
    for (std::size_t poster = 0; poster < posters; ++poster) {
        postNext(poster); // after the close: abandoned at once
    }

    std::size_t runs = 0;
    for (std::size_t poster = 0; poster < posters; ++poster) {
        const auto& posted = outcomes[poster];
        for (std::size_t sequence = 0; sequence < posted.size(); ++sequence) {
            // A sum of 0 would be a lost job, 2 one that was handled twice.
            ASSERT_EQ(posted[sequence].runs + posted[sequence].abandons, 1)
                << "poster " << poster << ", job " << sequence;
        }
        EXPECT_EQ(posted.back().abandons, 1);
        const auto& order = runOrder[poster];
        for (std::size_t index = 0; index < order.size(); ++index) {
            // Holds only if the jobs that ran form an unbroken start of the sequence: runs of 0,
            // 1, 3 would fail at index 2.
            ASSERT_EQ(order[index], index) << "poster " << poster;
        }
        runs += order.size();
    }
    EXPECT_EQ(runs, totalRuns);
    EXPECT_GE(runs, runsBeforeStop);
}

} // namespace
} // namespace vardune::server
