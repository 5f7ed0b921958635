#include "utils/system/terminate_handler.h"

#include "utils/system/service_runner.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vardune::service {
namespace {

struct TerminationState {
    std::mutex mutex;
    std::condition_variable requested;
    bool isRequested = false; // guarded by mutex
    std::exception_ptr error; // guarded by mutex
    bool errorTaken = false; // guarded by mutex
    bool reloadRequested = false; // guarded by mutex
    std::vector<int> reloadWaiters; // guarded by mutex: for the reload still to come
    std::vector<int> answerDue; // guarded by mutex: for the reload that waitUntil returned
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
    state.reloadWaiters.clear();
    state.answerDue.clear();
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
    if (state.error) {
        state.errorTaken = true;
        std::rethrow_exception(std::exchange(state.error, nullptr));
    }
    if (state.isRequested) {
        return Request::Terminate;
    }
    if (!std::exchange(state.reloadRequested, false)) {
        return Request::None;
    }
    // Those who asked before the reload begins get its outcome.
    state.answerDue.insert(
        state.answerDue.end(), state.reloadWaiters.begin(), state.reloadWaiters.end());
    state.reloadWaiters.clear();
    return Request::Reload;
}

void TerminateHandler::requestReload(std::optional<int> waiter) noexcept
{
    auto& state = terminationState();
    {
        const std::lock_guard lock(state.mutex);
        state.reloadRequested = true;
        if (waiter) {
            try {
                state.reloadWaiters.push_back(*waiter);
            } catch (const std::bad_alloc&) {
                // Not answered: its own timeout ends its wait.
            }
        }
    }
    state.requested.notify_all();
}

void TerminateHandler::answerReload(bool reloaded) noexcept
{
    auto& state = terminationState();
    std::vector<int> waiters;
    {
        const std::lock_guard lock(state.mutex);
        waiters.swap(state.answerDue);
    }
    for (const int waiter : waiters) {
        detail::sendReloadAnswer(waiter, reloaded);
    }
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
