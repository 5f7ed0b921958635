#pragma once

namespace vardune::server {

// Work for the worker thread, handed over with its ownership. Every job handed to an open
// queue is either run once or abandoned once; fan-in counters of the jobs rely on that.
class WorkerJobBase {
public:
    WorkerJobBase() = default;
    WorkerJobBase(const WorkerJobBase&) = delete;
    WorkerJobBase& operator=(const WorkerJobBase&) = delete;
    virtual ~WorkerJobBase() = default;

    // Does the job's work on the worker thread. An exception ends the server.
    virtual void run() = 0;

    // Called instead of run when the worker no longer takes jobs; the job is destroyed
    // right after.
    virtual void abandon() = 0;
};

} // namespace vardune::server
