/*
 * Keeps the stop signal as the counter of an eventfd: nonzero means signalled, and since the
 * waiting methods never read it, one request stays visible to every waiter until reset clears it.
 */
#include "utils/stop_source.h"

#include "utils/wait.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vardune::io {

StopSource::StopSource()
    : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!event_) {
        throw std::system_error(errno, std::system_category(), "failed to create a stop source");
    }
}

void StopSource::requestStop()
{
    const std::uint64_t one = 1;
    // EAGAIN means the counter is saturated, which is still signalled.
    while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) { }
}

void StopSource::reset()
{
    std::uint64_t value = 0;
    // One read takes the whole counter back to zero, so three requests are cleared like one. On a
    // clear source the non-blocking read fails with EAGAIN, which ends the loop.
    while (::read(event_.get(), &value, sizeof value) < 0 && errno == EINTR) { }
}

bool StopSource::isSignalled() const
{
    pollfd item {event_.get(), POLLIN, 0};
    int result;
    // The zero timeout makes this a test that does not block.
    while ((result = ::poll(&item, 1, 0)) < 0 && errno == EINTR) { }
    if (result < 0) {
        throw std::system_error(errno, std::system_category(), "failed to test a stop source");
    }
    return result > 0;
}

bool StopSource::waitFor(std::chrono::nanoseconds timeout) const
{
    pollfd item {event_.get(), POLLIN, 0};
    return wait({&item, 1}, timeout) > 0;
}

} // namespace vardune::io
