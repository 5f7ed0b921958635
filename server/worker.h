#pragma once

#include "server/application_thread_base.h"
#include "server/worker_job_base.h"
#include "utils/thread/condition_variable.h"
#include "utils/thread/job_queue.h"

#include <memory>

namespace vardune::server {

// The server's single thread for jobs that concern several connections. Jobs run one at a
// time, in the order of posting, without the queue's lock held, so a job may post further
// jobs. Every posted job is run once or abandoned once.
class Worker : public ApplicationThreadBase {
public:
    Worker() = default;
    ~Worker() override;

    // Queues the job, or abandons and destroys it once the queue is closed. Any thread may
    // call it; jobs posted before start run once the thread starts. An exception from the
    // job's abandon reaches the caller, after the job was destroyed.
    void postJob(std::unique_ptr<WorkerJobBase> job);

    // The job loop. Once it has started draining it runs every queued job, also those
    // posted meanwhile, before it looks at the stop token again. It closes the queue on
    // every way out, so that no poster waits for a job that will never run.
    void run(std::stop_token stopToken) override;

    // Stops taking jobs and abandons the queued ones in queue order; exceptions from
    // abandon are ignored. Called by run when it ends.
    void closeJobs();

protected:
    void wakeUp() override;

private:
    tools::JobQueue<WorkerJobBase> jobs_;
    lockFree::ConditionVariable jobCondition_; // notified after a job was queued or a stop
};

} // namespace vardune::server
