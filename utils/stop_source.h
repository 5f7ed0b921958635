#pragma once

#include "utils/native_handle.h"

#include <chrono>

namespace vardune::io {

// A stop signal that can be waited on beside sockets. It counts as signalled from
// requestStop until reset. Any thread may call requestStop; reset belongs to the owner.
class StopSource {
public:
    StopSource();

    StopSource(StopSource&&) noexcept = default;
    StopSource& operator=(StopSource&&) noexcept = default;

    void requestStop();
    void reset();
    bool isSignalled() const;

    // Waits until the source is signalled or the timeout has passed; true when signalled.
    bool waitFor(std::chrono::nanoseconds timeout) const;

    // What to wait on: an eventfd to poll for POLLIN (Linux), a manual-reset event object
    // (Windows). Valid for the life of this object.
    NativeHandle handle() const noexcept { return event_.get(); }

private:
    UniqueHandle event_;
};

} // namespace vardune::io
