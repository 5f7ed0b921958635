#pragma once

#include "utils/base/native_handle.h"

#include <atomic>
#include <chrono>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace vardune::io {

// A stop signal that a thread can wait on beside sockets. It counts as signalled from
// requestStop until reset, and a wait that begins while it is signalled ends at once. Any
// thread may call requestStop; reset belongs to the owner.
//
// Windows: a manual-reset event object (handle()). Linux: no descriptor, so that a
// connection holds its socket alone. requestStop sets a flag and, when a thread waits on
// the source (io::wait, at most one thread at a time), sends that thread the wake-up
// signal, which the thread keeps blocked except inside the wait itself: a wake-up sent just
// before the thread blocks stays pending and ends the wait at once. The first wait installs
// a handler for the signal that does nothing.
class StopSource {
public:
    StopSource();
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    void requestStop();
    void reset();
    bool isSignalled() const;

    // Waits until the source is signalled or the timeout has passed; true when signalled.
    bool waitFor(std::chrono::nanoseconds timeout) const;

#ifdef _WIN32
    // The event to wait on. Valid for the life of this object.
    NativeHandle handle() const noexcept
    {
        return event_.get();
    }
#else
    // The real-time signal that wakes a waiting thread.
    static int wakeUpSignal() noexcept;
#endif

private:
#ifdef _WIN32
    UniqueHandle event_;
#else
    friend class StopWait;

    std::atomic<bool> signalled_ {false};
    // The thread waiting on the source now, 0 for none.
    mutable std::atomic<pid_t> waiter_ {0};
#endif
};

} // namespace vardune::io
