/*
 * Keeps one process-wide termination state, guarded by a mutex, and lets threads wait on it. Both
 * terminate overloads go through request, which sets the flag and may store an exception;
 * requestReload sets a separate flag. The waiting calls sleep on the shared condition variable and
 * rethrow a stored exception. Termination stays set until startAfresh clears it.
 */
#include "utils/system/terminate_handler.h"

#include "utils/system/service_runner.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace vardune::service {
namespace {

struct TerminationState {
    std::mutex mutex;
    std::condition_variable requested;
    bool isRequested = false; // guarded by mutex
    std::exception_ptr error; // guarded by mutex
    bool errorTaken = false; // guarded by mutex
    bool reloadRequested = false; // guarded by mutex
};

TerminationState& terminationState()
{
    static TerminationState state;
    return state;
}

void request(std::exception_ptr error) noexcept
{
    auto& state = terminationState();
    bool first = false;
    {
        const std::lock_guard lock(state.mutex);
        first = !state.isRequested;
        state.isRequested = true;
        // Independent of `first`: an error arriving after a plain terminate() is still kept. Once
        // error A has been rethrown, a later error B is dropped.
        if (error && !state.error && !state.errorTaken) {
            state.error = std::move(error);
        }
    }
    state.requested.notify_all();
    // Reported once per handler, and after the mutex is released, so waiters are not held up by
    // it.
    if (first) {
        notifyStopping();
    }
}

} // namespace

TerminateHandler::TerminateHandler()
    : TerminateHandler(ConstructorOptions {})
{
}

void TerminateHandler::startAfresh() noexcept
{
    auto& state = terminationState();
    const std::lock_guard lock(state.mutex);
    state.isRequested = false;
    state.error = nullptr;
    state.errorTaken = false;
    state.reloadRequested = false;
}

void TerminateHandler::wait()
{
    auto& state = terminationState();
    std::unique_lock lock(state.mutex);
    // A reload also notifies this condition, but the predicate sends the waiter back to sleep.
    state.requested.wait(lock, [&] { return state.isRequested; });
    if (state.error) {
        state.errorTaken = true;
        std::rethrow_exception(std::exchange(state.error, nullptr));
    }
}

TerminateHandler::Request TerminateHandler::waitUntil(
    std::chrono::steady_clock::time_point deadline)
{
    auto& state = terminationState();
    std::unique_lock lock(state.mutex);
    state.requested.wait_until(
        lock, deadline, [&] { return state.isRequested || state.reloadRequested; });
    // Checked before isRequested, which is also set whenever an error is stored; otherwise the
    // failure would look like a plain Terminate.
    if (state.error) {
        state.errorTaken = true;
        std::rethrow_exception(std::exchange(state.error, nullptr));
    }
    if (state.isRequested) {
        return Request::Terminate;
    }
    // Reading clears the flag: two requestReload calls give one Reload, and the next wait can time
    // out with None.
    return std::exchange(state.reloadRequested, false) ? Request::Reload : Request::None;
}

void TerminateHandler::requestReload() noexcept
{
    auto& state = terminationState();
    {
        const std::lock_guard lock(state.mutex);
        state.reloadRequested = true;
    }
    state.requested.notify_all();
}

void TerminateHandler::terminate() noexcept
{
    request(nullptr);
}

void TerminateHandler::terminate(std::exception_ptr error) noexcept
{
    request(std::move(error));
}

} // namespace vardune::service
