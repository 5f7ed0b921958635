#include "utils/system/terminate_handler.h"

#include "utils/base/unique_fd.h"
#include "utils/io/linux/wait.h"
#include "utils/io/stop_source.h"
#include "utils/system/service_runner.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace vardune::service {
namespace {

// A SIGHUP queued with this value wants the outcome, as reloadAnswerSignal with a value of 1
// (reloaded) or 0. A plain one, from kill, is not answered: its sender may be long gone and
// its process id another's.
constexpr int reloadAnswerWanted = 0x52454c44;
constexpr int reloadAnswerSignal = SIGUSR1;

} // namespace

struct TerminateHandler::Watcher {
    explicit Watcher(const ConstructorOptions& options);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void watchSignals(std::stop_token stop);

    sigset_t signals {};
    sigset_t previousMask {};
    UniqueFd signalFd;
    io::StopSource stopWatching;
    std::jthread thread;
};

TerminateHandler::TerminateHandler(const ConstructorOptions& options)
{
    // Cleared before the watcher starts, or a signal arriving early would be forgotten.
    startAfresh();
    watcher_ = std::make_unique<Watcher>(options);
}

TerminateHandler::~TerminateHandler() = default;

TerminateHandler::Watcher::Watcher(const ConstructorOptions& options)
{
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (!options.ignoreHangup) {
        sigaddset(&signals, SIGHUP);
    }
    // Must precede the thread's start, so that it inherits the mask; an unblocked signal would not
    // stay pending for the signalfd.
    if (const int error = pthread_sigmask(SIG_BLOCK, &signals, &previousMask); error != 0) {
        throw std::system_error(error, std::system_category(), "failed to block signals");
    }
    signalFd.reset(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd) {
        // The destructor does not run after a throwing constructor, so the mask is restored here,
        // with errno saved first.
        const int error = errno;
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        throw std::system_error(error, std::system_category(), "failed to watch signals");
    }
    thread = std::jthread([this](std::stop_token stop) { watchSignals(std::move(stop)); });
}

TerminateHandler::Watcher::~Watcher()
{
    // The token is set before the wait is woken, so the loop condition sees it; the descriptor
    // closes only after the join.
    thread.request_stop();
    stopWatching.requestStop();
    thread.join();
    signalFd.reset();
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

void TerminateHandler::Watcher::watchSignals(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        pollfd item {signalFd.get(), POLLIN, 0};
        try {
            io::wait({&item, 1}, std::nullopt, &stopWatching);
        } catch (const std::exception&) {
            terminate(std::current_exception());
            return;
        }
        if (item.revents & POLLIN) {
            signalfd_siginfo info {};
            while (::read(signalFd.get(), &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGHUP && isRunningAsService()) {
                    const bool answerWanted = info.ssi_code == SI_QUEUE
                        && info.ssi_int == reloadAnswerWanted && info.ssi_pid != 0;
                    requestReload(answerWanted ? std::optional<int>(static_cast<int>(info.ssi_pid))
                                               : std::nullopt);
                } else {
                    terminate();
                }
            }
        }
    }
}

namespace detail {

void sendReloadAnswer(int process, bool reloaded) noexcept
{
    sigval value {};
    value.sival_int = reloaded ? 1 : 0;
    // A waiter that is gone has nobody to tell.
    ::sigqueue(process, reloadAnswerSignal, value);
}

} // namespace detail

bool requestServiceReload(int process, std::chrono::nanoseconds timeout)
{
    sigset_t answer {};
    sigemptyset(&answer);
    sigaddset(&answer, reloadAnswerSignal);
    // Blocked before asking, so that an answer that comes at once waits to be taken.
    if (const int error = pthread_sigmask(SIG_BLOCK, &answer, nullptr); error != 0) {
        throw std::system_error(error, std::system_category(), "failed to block signals");
    }
    sigval value {};
    value.sival_int = reloadAnswerWanted;
    if (::sigqueue(process, SIGHUP, value) != 0) {
        throw std::system_error(errno, std::system_category(),
            "failed to ask process " + std::to_string(process) + " to reload");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
            std::chrono::steady_clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait {static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        siginfo_t info {};
        if (::sigtimedwait(&answer, &info, &wait) == reloadAnswerSignal) {
            if (info.si_pid == process)
                return info.si_value.sival_int != 0;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            throw std::runtime_error("process " + std::to_string(process)
                + " did not say whether it reloaded within "
                + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())
                + " s");
        throw std::system_error(errno, std::system_category(), "failed to wait for the answer");
    }
}

} // namespace vardune::service
