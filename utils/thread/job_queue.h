#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace vardune::tools {

// The jobs handed to one consumer thread: every job posted is run once or abandoned once.
// The lock covers a push or a pop only, never a job's run or abandon, so both may post to
// this queue or any other. A queue is open, or not yet open (posts are abandoned until
// open), or closed for good. Any thread may post, open and close; one thread runs the jobs.
template <class Job> class JobQueue {
public:
    // Open from the start, or abandoning posts until open is called.
    explicit JobQueue(bool openAtOnce = true)
        : intake_(openAtOnce ? Intake::Open : Intake::NotYetOpen)
    {
    }

    // Queues the job and returns true: the caller wakes the consumer (after this returned,
    // outside the lock). Otherwise calls abandon(job), destroys the job and returns false;
    // an exception from abandon reaches the caller after the job was destroyed.
    template <class Abandon> bool post(std::unique_ptr<Job> job, Abandon&& abandon)
    {
        {
            std::lock_guard lock(mutex_);
            if (intake_ == Intake::Open) {
                jobs_.push_back(std::move(job));
                return true;
            }
        }
        abandon(*job);
        return false;
    }

    // Queues from now on, unless the queue was closed.
    void open()
    {
        std::lock_guard lock(mutex_);
        if (intake_ == Intake::NotYetOpen) {
            intake_ = Intake::Open;
        }
    }

    // Calls run(job) for each queued job in posting order, until the queue is empty; jobs
    // posted meanwhile run in the same call. An exception from run passes through, after
    // its job was destroyed; the jobs behind it stay queued.
    template <class Run> void runAll(Run&& run)
    {
        while (std::unique_ptr<Job> job = take()) {
            run(*job);
        }
    }

    // Takes no more jobs, then abandons the queued ones in posting order; exceptions from
    // abandon are ignored. Later posts are abandoned at once.
    template <class Abandon> void close(Abandon&& abandon) noexcept
    {
        std::deque<std::unique_ptr<Job>> abandoned;
        {
            std::lock_guard lock(mutex_);
            intake_ = Intake::Closed;
            abandoned.swap(jobs_);
        }
        for (auto& job : abandoned) {
            try {
                abandon(*job);
            } catch (...) {
            }
            job.reset();
        }
    }

private:
    enum class Intake { NotYetOpen, Open, Closed };

    std::unique_ptr<Job> take()
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) {
            return nullptr;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

    std::mutex mutex_;
    std::deque<std::unique_ptr<Job>> jobs_; // guarded by mutex_
    Intake intake_; // guarded by mutex_
};

} // namespace vardune::tools
