/*
 * Keeps the stop signal in one manual-reset event: a request sets it, the test and the wait look
 * at it without clearing it, and only reset takes it back.
 */
#include "utils/io/stop_source.h"

#include "utils/io/windows/wait.h"

#include <windows.h>

#include <system_error>

namespace vardune::io {

// Manual reset: the event stays set for every waiter until the owner resets it.
StopSource::StopSource()
    : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    if (!event_) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
            "failed to create a stop source");
    }
}

void StopSource::requestStop()
{
    ::SetEvent(event_.get());
}

void StopSource::reset()
{
    ::ResetEvent(event_.get());
}

bool StopSource::isSignalled() const
{
    // A timeout of 0 makes this a test that returns at once.
    const DWORD result = ::WaitForSingleObject(event_.get(), 0);
    if (result == WAIT_FAILED) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
            "failed to test a stop source");
    }
    return result == WAIT_OBJECT_0;
}

bool StopSource::waitFor(std::chrono::nanoseconds timeout) const
{
    // The wait is repeated while time is left, with the rest rounded up to milliseconds, so a
    // timeout of 1.2 ms begins as 2 ms. WAIT_TIMEOUT as the last result gives false.
    const auto result = windows::wait(
        [this](DWORD milliseconds) { return ::WaitForSingleObject(event_.get(), milliseconds); },
        timeout, WAIT_TIMEOUT);
    if (result == WAIT_FAILED) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
            "failed to wait for a stop source");
    }
    return result == WAIT_OBJECT_0;
}

} // namespace vardune::io
