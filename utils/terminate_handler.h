#pragma once

#include "utils/stop_source.h"
#include "utils/unique_fd.h"

#include <signal.h>

#include <exception>
#include <thread>

namespace vardune::service {

// Turns SIGINT, SIGTERM and SIGHUP, and failures of server threads, into one termination
// request that the main thread waits for.
//
// Construct it on the main thread before any other thread starts: the constructor blocks
// the signals in the calling thread, every thread started later inherits that mask, and a
// thread of the handler's own receives them through a signalfd. No async signal handler
// runs. Only one may exist at a time; the destructor restores the caller's signal mask.
//
// The termination state is process-wide and starts afresh with each handler: terminate
// and wait may be called from any thread.
class TerminateHandler {
public:
    struct ConstructorOptions {
        bool ignoreHangup = false; // leave SIGHUP to its default action
    };

    TerminateHandler();
    explicit TerminateHandler(const ConstructorOptions& options);
    ~TerminateHandler();
    TerminateHandler(const TerminateHandler&) = delete;
    TerminateHandler& operator=(const TerminateHandler&) = delete;

    // Blocks until termination has been requested; returns at once if it already was.
    // If a server thread handed over its exception, the first such exception is rethrown
    // (once), so that the failure ends the program as an error, not as a shutdown.
    static void wait();

    // Requests termination. Thread-safe and idempotent.
    static void terminate() noexcept;

    // Requests termination on behalf of a failed thread, keeping the first exception.
    static void terminate(std::exception_ptr error) noexcept;

private:
    void watchSignals(std::stop_token stop);

    sigset_t signals_ {};
    sigset_t previousMask_ {};
    UniqueFd signalFd_;
    io::StopSource stopWatching_;
    std::jthread watcher_;
};

} // namespace vardune::service
