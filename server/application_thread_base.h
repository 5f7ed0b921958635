#pragma once

#include "utils/base/mixins.h"

#include <stop_token>
#include <thread>

namespace vardune::server {

// A long-running server thread with a stop request. start, requestStop and join are called
// by the owner's thread; run executes on the new thread. An exception derived from
// std::exception that escapes run requests termination of the whole server.
class ApplicationThreadBase : tools::DisableCopy {
public:
    // Stops and joins a thread that is still running, but wakeUp of the derived class is
    // gone by then: derived classes stop and join in their own destructor.
    virtual ~ApplicationThreadBase() = default;

    // Starts the thread with a fresh stop state. Throws std::system_error when the thread
    // cannot be created, std::logic_error when it was started already.
    void start();

    // Sets the stop token, then wakes run. Harmless when the thread never started.
    void requestStop();

    // Waits for the thread if it is joinable; returns at once otherwise.
    void join();

    // The thread body; it must return soon after the token reports a stop and wakeUp
    // was called.
    virtual void run(std::stop_token stopToken) = 0;

protected:
    // Interrupts whatever blocking wait run is in. Called from another thread.
    virtual void wakeUp() = 0;

private:
    void threadProcedure(std::stop_token stopToken) noexcept;

    std::jthread thread_;
};

} // namespace vardune::server
