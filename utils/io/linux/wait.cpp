#include "utils/io/linux/wait.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace vardune::io {

// Registers the calling thread as the stop source's waiter for the wait's duration.
class StopWait {
public:
    StopWait(const StopSource* source, pid_t thread) noexcept
        : source_(source)
    {
        if (source_ != nullptr) {
            source_->waiter_.store(thread, std::memory_order_seq_cst);
        }
    }
    ~StopWait()
    {
        if (source_ != nullptr) {
            source_->waiter_.store(0, std::memory_order_seq_cst);
        }
    }
    StopWait(const StopWait&) = delete;
    StopWait& operator=(const StopWait&) = delete;

private:
    const StopSource* source_;
};

namespace {

void ignoreWakeUp(int)
{
}

[[noreturn]] void throwWaitError(int error)
{
    throw std::system_error(error, std::system_category(), "wait failed");
}

// What a thread needs before it waits on a stop source, set up at its first such wait.
struct WaitingThread {
    WaitingThread()
    {
        // The handler only keeps the signal from taking its default action (ending the
        // process); the wait learns of the stop from the flag.
        static const int installed = [] {
            struct sigaction action { };
            action.sa_handler = ignoreWakeUp;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            return ::sigaction(StopSource::wakeUpSignal(), &action, nullptr) == 0 ? 0 : errno;
        }();
        if (installed != 0) {
            throwWaitError(installed);
        }
        sigset_t wakeUp;
        sigemptyset(&wakeUp);
        sigaddset(&wakeUp, StopSource::wakeUpSignal());
        if (const int error = pthread_sigmask(SIG_BLOCK, &wakeUp, &waitMask); error != 0) {
            throwWaitError(error);
        }
        sigdelset(&waitMask, StopSource::wakeUpSignal());
        thread = ::gettid();
    }

    // The thread's mask as it was at its first wait, without the wake-up signal: in force
    // inside each wait, and only there.
    sigset_t waitMask {};
    pid_t thread = 0;
};

} // namespace

int wait(std::span<pollfd> items, std::optional<std::chrono::nanoseconds> timeout,
    const StopSource* stopSource)
{
    const WaitingThread* waiting = nullptr;
    if (stopSource != nullptr) {
        thread_local const WaitingThread self;
        waiting = &self;
    }
    const StopWait registration(stopSource, waiting != nullptr ? waiting->thread : 0);

    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        // Once signalled, the descriptors are only looked at, and the wake-up signal stays
        // blocked.
        const bool stopped = stopSource != nullptr && stopSource->isSignalled();
        timespec remaining {};
        timespec* limit = nullptr;
        if (timeout || stopped) {
            auto left = std::chrono::nanoseconds(0);
            if (!stopped) {
                left = std::max(left,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()));
            }
            remaining.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
            remaining.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
            limit = &remaining;
        }
        const sigset_t* mask = waiting != nullptr && !stopped ? &waiting->waitMask : nullptr;
        const int result = ::ppoll(items.data(), items.size(), limit, mask);
        if (result >= 0) {
            return result;
        }
        if (errno != EINTR) {
            throwWaitError(errno);
        }
        if (stopSource != nullptr && stopSource->isSignalled()) {
            // Woken by the stop: what the descriptors say is left to the next wait, which
            // finds it at once.
            for (pollfd& item : items) {
                item.revents = 0;
            }
            return 0;
        }
    }
}

} // namespace vardune::io
