#include "server/worker.h"

#include <stdexcept>
#include <utility>

namespace vardune::server {

Worker::~Worker()
{
    requestStop();
    join();
}

void Worker::postJob(std::unique_ptr<WorkerJobBase> job)
{
    if (!job) {
        throw std::invalid_argument("internal error: empty job posted to the worker");
    }
    std::unique_lock lock(jobMutex_);
    if (!acceptingJobs_) {
        // Abandoned outside the lock, so that an abandon that posts again cannot deadlock.
        lock.unlock();
        job->abandon();
        return;
    }
    jobQueue_.push_back(std::move(job));
    lock.unlock();
    jobCondition_.notify_all();
}

void Worker::run(std::stop_token stopToken)
{
    lockFree::ConditionVariable::Tracker tracker;
    try {
        while (!stopToken.stop_requested()) {
            jobCondition_.wait(tracker);
            if (stopToken.stop_requested()) {
                break;
            }
            while (auto job = takeJob()) {
                job->run();
            }
        }
    } catch (...) {
        closeJobs();
        throw;
    }
    closeJobs();
}

void Worker::closeJobs()
{
    std::deque<std::unique_ptr<WorkerJobBase>> abandoned;
    {
        std::lock_guard lock(jobMutex_);
        acceptingJobs_ = false;
        abandoned.swap(jobQueue_);
    }
    for (auto& job : abandoned) {
        try {
            job->abandon();
        } catch (...) {
        }
        job.reset();
    }
}

void Worker::wakeUp()
{
    jobCondition_.notify_all();
}

std::unique_ptr<WorkerJobBase> Worker::takeJob()
{
    std::lock_guard lock(jobMutex_);
    if (jobQueue_.empty()) {
        return nullptr;
    }
    auto job = std::move(jobQueue_.front());
    jobQueue_.pop_front();
    return job;
}

} // namespace vardune::server
