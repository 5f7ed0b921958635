#pragma once

#include <sys/types.h>

#include <atomic>

namespace vardune::io {

// A stop signal that a thread can wait on beside descriptors (io::wait). It counts as
// signalled from requestStop until reset, and a wait that begins while it is signalled ends
// at once. Any thread may call requestStop; reset belongs to the owner. At most one thread
// waits on a stop source at a time.
//
// It holds no descriptor: requestStop sets a flag and, when a thread is waiting, sends that
// thread the wake-up signal (wakeUpSignal()), which the thread keeps blocked except inside the
// wait itself, so that a wake-up sent just before the thread blocks stays pending and ends the
// wait at once. The first wait installs a handler for it that does nothing.
class StopSource {
public:
    StopSource() noexcept = default;
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    // Signals only on the first request after a reset: the ones that follow find the flag set
    // and a waiter already woken, or about to see the flag.
    void requestStop() noexcept;
    void reset() noexcept { signalled_.store(false, std::memory_order_seq_cst); }
    bool isSignalled() const noexcept { return signalled_.load(std::memory_order_seq_cst); }

    // The real-time signal that wakes waiting threads.
    static int wakeUpSignal() noexcept;

private:
    friend class StopWait;

    std::atomic<bool> signalled_ {false};
    // The thread waiting on it now, 0 for none.
    mutable std::atomic<pid_t> waiter_ {0};
};

} // namespace vardune::io
