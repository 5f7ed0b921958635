/*
 * Turns SIGINT, SIGTERM and, unless ignored, SIGHUP into a termination request that wait blocks
 * for. The constructor blocks the signals and starts a thread that reads them from a signalfd;
 * that thread and callers of terminate meet in request, which records the request and wakes the
 * waiters. The state belongs to the process, not to the handler, and constructing a handler clears
 * it, so an earlier request is forgotten.
 */
#include "utils/terminate_handler.h"

#include "utils/service_runner.h"
#include "utils/wait.h"

#include <pthread.h>
#include <sys/signalfd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace vardune::service {
namespace {

struct TerminationState {
    std::mutex mutex;
    std::condition_variable requested;
    bool isRequested = false; // guarded by mutex
    std::exception_ptr error; // guarded by mutex
    bool errorTaken = false; // guarded by mutex
};

TerminationState& terminationState()
{
    static TerminationState state;
    return state;
}

// Keeps the first non-null error, even one that follows a plain request, until wait takes it;
// errors after that are dropped. Stopping is reported on the first request only, outside the lock.
void request(std::exception_ptr error) noexcept
{
    auto& state = terminationState();
    bool first = false;
    {
        const std::lock_guard lock(state.mutex);
        first = !state.isRequested;
        state.isRequested = true;
        if (error && !state.error && !state.errorTaken) {
            state.error = std::move(error);
        }
    }
    state.requested.notify_all();
    if (first) {
        notifyStopping();
    }
}

} // namespace

TerminateHandler::TerminateHandler()
    : TerminateHandler(ConstructorOptions {})
{
}

TerminateHandler::TerminateHandler(const ConstructorOptions& options)
{
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    if (!options.ignoreHangup) {
        sigaddset(&signals_, SIGHUP);
    }
    {
        auto& state = terminationState();
        const std::lock_guard lock(state.mutex);
        state.isRequested = false;
        state.error = nullptr;
        state.errorTaken = false;
    }
    // Must come before the signalfd, so that a signal arriving in between stays pending instead of
    // killing the process, and before the watcher starts, because a thread inherits its creator's
    // mask.
    if (const int error = pthread_sigmask(SIG_BLOCK, &signals_, &previousMask_); error != 0) {
        throw std::system_error(error, std::system_category(), "failed to block signals");
    }
    signalFd_.reset(signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd_) {
        const int error = errno;
        // A constructor that throws gets no destructor call, so the mask is put back here.
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        throw std::system_error(error, std::system_category(), "failed to watch signals");
    }
    watcher_ = std::jthread([this](std::stop_token stop) { watchSignals(std::move(stop)); });
}

TerminateHandler::~TerminateHandler()
{
    // The token ends the loop and the stop source wakes the poll. The descriptor is closed only
    // after the join, since the thread uses it until then.
    watcher_.request_stop();
    stopWatching_.requestStop();
    watcher_.join();
    signalFd_.reset();
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void TerminateHandler::watchSignals(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> items {
            {{signalFd_.get(), POLLIN, 0}, {stopWatching_.handle(), POLLIN, 0}}};
        try {
            io::wait(items, std::nullopt);
        } catch (const std::exception&) {
            terminate(std::current_exception());
            return;
        }
        if (items[0].revents & POLLIN) {
            signalfd_siginfo info {};
            // Drains the queued signals; the non-blocking read fails when none is left.
            while (::read(signalFd_.get(), &info, sizeof info) == sizeof info) {
                terminate();
            }
        }
    }
}

void TerminateHandler::wait()
{
    auto& state = terminationState();
    std::unique_lock lock(state.mutex);
    // The flag is not cleared here, so a second call returns at once, without the error already
    // thrown.
    state.requested.wait(lock, [&] { return state.isRequested; });
    if (state.error) {
        state.errorTaken = true;
        std::rethrow_exception(std::exchange(state.error, nullptr));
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
