/*
 * Turns blocked SIGINT, SIGTERM and optionally SIGHUP into termination or reload requests. The
 * constructor blocks the signals, opens a signalfd on them and starts a thread that waits on it.
 * The destructor stops that thread and restores the mask, which belongs to a thread, so it must
 * run where the constructor ran.
 */
#include "utils/system/terminate_handler.h"

#include "utils/base/unique_fd.h"
#include "utils/io/linux/wait.h"
#include "utils/io/stop_source.h"
#include "utils/system/service_runner.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace vardune::service {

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
            // Drains all pending signals; the non-blocking read fails once none is left.
            while (::read(signalFd.get(), &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGHUP && isRunningAsService()) {
                    requestReload();
                } else {
                    terminate();
                }
            }
        }
    }
}

} // namespace vardune::service
