/*
 * Runs queued jobs on one thread: posters queue and notify, the loop waits and drains, and a stop
 * or an exception ends it and closes the queue.
 */
#include "server/worker.h"

#include <stdexcept>
#include <utility>

namespace vardune::server {

Worker::~Worker()
{
    // Joined here, while the queue and condition that the loop uses still exist; they are
    // destroyed before the base destructor runs.
    requestStop();
    join();
}

void Worker::postJob(std::unique_ptr<WorkerJobBase> job)
{
    if (!job) {
        throw std::invalid_argument("internal error: empty job posted to the worker");
    }
    if (jobs_.post(std::move(job), [](WorkerJobBase& abandoned) { abandoned.abandon(); })) {
        jobCondition_.notify_all();
    }
}

void Worker::run(std::stop_token stopToken)
{
    lockFree::ConditionVariable::Tracker tracker;
    try {
        while (!stopToken.stop_requested()) {
            jobCondition_.wait(tracker);
            // Jobs still queued when a stop ends the wait are not run; closeJobs abandons them.
            if (stopToken.stop_requested()) {
                break;
            }
            jobs_.runAll([](WorkerJobBase& job) { job.run(); });
        }
    } catch (...) {
        closeJobs();
        throw;
    }
    closeJobs();
}

void Worker::closeJobs()
{
    jobs_.close([](WorkerJobBase& job) { job.abandon(); });
}

void Worker::wakeUp()
{
    jobCondition_.notify_all();
}

} // namespace vardune::server
