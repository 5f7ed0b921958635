#pragma once

#include "utils/unique_fd.h"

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

    // The eventfd to poll for POLLIN; valid for the life of this object.
    int handle() const noexcept { return event_.get(); }

private:
    UniqueFd event_;
};

} // namespace vardune::io
