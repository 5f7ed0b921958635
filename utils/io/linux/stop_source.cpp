#include "utils/io/stop_source.h"

#include "utils/io/linux/wait.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vardune::io {
namespace {

// Read once: getpid is a system call, and requestStop runs for every job posted.
const pid_t processId = ::getpid();

} // namespace

StopSource::StopSource() = default;

int StopSource::wakeUpSignal() noexcept
{
    return SIGRTMIN;
}

void StopSource::requestStop()
{
    // Only the first request after a reset signals: later ones find a waiter already woken,
    // or one that will see the flag.
    if (signalled_.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    // Either the waiter registered before this load and gets the signal, or it registers
    // after it and then finds the flag set (both sides order their two steps the other way).
    if (const pid_t waiter = waiter_.load(std::memory_order_seq_cst); waiter != 0) {
        // ESRCH only means the thread has gone on and ended meanwhile.
        ::syscall(SYS_tgkill, processId, waiter, wakeUpSignal());
    }
}

void StopSource::reset()
{
    signalled_.store(false, std::memory_order_seq_cst);
}

bool StopSource::isSignalled() const
{
    return signalled_.load(std::memory_order_seq_cst);
}

bool StopSource::waitFor(std::chrono::nanoseconds timeout) const
{
    wait({}, timeout, this);
    return isSignalled();
}

} // namespace vardune::io
