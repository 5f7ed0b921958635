#include "utils/thread/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vardune::tools {
namespace {

// What happened to the jobs, in order: "r1" ran job 1, "a1" abandoned it, "d1" destroyed it.
using Log = std::vector<std::string>;

// The number is appended to the letter: on "d" + std::to_string(id), GCC 12 at -O3 falsely
// warns (-Wrestrict) inside libstdc++.
void note(Log& log, char what, int id)
{
    std::string entry(1, what);
    entry += std::to_string(id);
    log.push_back(std::move(entry));
}

struct Job {
    ~Job() { note(log, 'd', id); }

    int id;
    // A reference that the destructor still uses, so the log has to be declared before the queue
    // that may hold jobs.
    Log& log;
    // Runs inside run and abandon, after the entry in the log.
    std::function<void()> action;
};

using Queue = JobQueue<Job>;

void run(Job& job)
{
    note(job.log, 'r', job.id);
    if (job.action)
        job.action();
}

void abandon(Job& job)
{
    note(job.log, 'a', job.id);
    if (job.action)
        job.action();
}

// Gives false when the queue does not take the job, which has then already been abandoned and
// destroyed within the call.
bool post(Queue& queue, int id, Log& log, std::function<void()> action = {})
{
    // Job is an aggregate without a constructor, so the arguments must follow the order of its
    // fields.
    return queue.post(std::make_unique<Job>(id, log, std::move(action)), abandon);
}

TEST(JobQueueTest, RunsEachJobOnceInPostingOrderWithThosePostedDuringTheRun)
{
    Log log; // outlives the jobs
    Queue queue;
    // Job 3 is posted while job 1 runs and goes behind job 2, which is already waiting. The same
    // runAll still reaches it.
    EXPECT_TRUE(post(queue, 1, log, [&] { post(queue, 3, log); }));
    EXPECT_TRUE(post(queue, 2, log));
    queue.runAll(run);
    EXPECT_EQ(log, (Log {"r1", "d1", "r2", "d2", "r3", "d3"}));
    queue.runAll(run);
    EXPECT_EQ(log.size(), 6U) << "a job ran twice";
}

TEST(JobQueueTest, CloseAbandonsInOrderIgnoringFailuresAndLaterPostsAreAbandonedAtOnce)
{
    Log log; // outlives the jobs
    Queue queue;
    post(queue, 1, log, [] { throw std::runtime_error("abandon fails"); });
    // Its abandon posts to the same queue, which is closed by then: abandoned at once, and
    // no lock of the queue is held to deadlock on.
    post(queue, 2, log, [&] { EXPECT_FALSE(post(queue, 4, log)); });
    post(queue, 3, log);
    queue.close(abandon);
    // Job 4 is posted from inside the abandon of job 2, so "a4" and "d4" fall between "a2" and
    // "d2". The exception from job 1 keeps neither its own destruction nor the later jobs from
    // happening.
    EXPECT_EQ(log, (Log {"a1", "d1", "a2", "a4", "d4", "d2", "a3", "d3"}));

    log.clear();
    EXPECT_FALSE(post(queue, 5, log));
    queue.runAll(run);
    EXPECT_EQ(log, (Log {"a5", "d5"}));
}

TEST(JobQueueTest, QueueNotYetOpenAbandonsUntilOpenedAndStaysClosedOnceClosed)
{
    Log log;
    // Starts the queue unopened, so posts are refused until open is called.
    Queue queue(false);
    EXPECT_FALSE(post(queue, 1, log));
    queue.open();
    EXPECT_TRUE(post(queue, 2, log));
    queue.close(abandon);
    // Has no effect after close, as the refused post below shows.
    queue.open();
    EXPECT_FALSE(post(queue, 3, log));
    EXPECT_EQ(log, (Log {"a1", "d1", "a2", "d2", "a3", "d3"}));
}

TEST(JobQueueTest, FailuresOfPostsAbandonAndOfRunsReachTheCallerAfterTheirJobIsDestroyed)
{
    Log log; // outlives the jobs
    Queue queue;
    post(queue, 1, log, [] { throw std::runtime_error("run fails"); });
    post(queue, 2, log);
    EXPECT_THROW(queue.runAll(run), std::runtime_error);
    EXPECT_EQ(log, (Log {"r1", "d1"})) << "the job behind a failed one stays queued";
    // The failed run left the queue usable, and job 2 is run now.
    queue.runAll(run);
    EXPECT_EQ(log.back(), "d2");

    queue.close(abandon);
    log.clear();
    // Unlike close, which swallows such a failure, post passes it on to its caller.
    EXPECT_THROW(
        post(queue, 3, log, [] { throw std::runtime_error("abandon fails"); }), std::runtime_error);
    EXPECT_EQ(log, (Log {"a3", "d3"}));
}

TEST(JobQueueTest, JobsPostedFromManyThreadsWhileRunningAndClosingAreEachHandledOnce)
{
    constexpr int posters = 4;
    constexpr int jobsEach = 2000;
    std::atomic<int> handled {0};
    std::atomic<bool> closed {false};
    struct Counted {
        std::atomic<int>& handled;
    };
    JobQueue<Counted> counted;
    const auto count = [&](Counted& job) { job.handled.fetch_add(1); };
    // Runs jobs until the flag is set, then closes the queue. Run and abandon use the same
    // counter, so the total does not depend on which of them a job meets.
    std::jthread consumer([&] {
        while (!closed.load())
            counted.runAll(count);
        counted.close(count);
    });
    {
        // The end of this block joins the posters, so all 4 * 2000 = 8000 posts have returned
        // before the count is read.
        std::vector<std::jthread> threads;
        for (int poster = 0; poster < posters; ++poster) {
            threads.emplace_back([&, poster] {
                for (int job = 0; job < jobsEach; ++job) {
                    counted.post(std::make_unique<Counted>(handled), count);
                    // Set halfway through the first poster's jobs, so that closing competes with
                    // posts still being made.
                    if (poster == 0 && job == jobsEach / 2)
                        closed.store(true);
                }
            });
        }
    }
    // Jobs left in the queue are counted by the consumer's close, so it has to finish before the
    // total is compared.
    consumer.join();
    EXPECT_EQ(handled.load(), posters * jobsEach);
}

} // namespace
} // namespace vardune::tools
