/*
 * Polls until a descriptor is ready or the time is up, restarting after a signal against a
 * deadline fixed on entry, so that interruptions do not lengthen the wait.
 */
#include "utils/wait.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace vardune::io {

int wait(std::span<pollfd> items, std::optional<std::chrono::nanoseconds> timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        timespec remaining {};
        timespec* limit = nullptr;
        if (timeout) {
            // Clamped at zero because ppoll rejects negative times. With 1.5 s left, tv_sec is 1
            // and tv_nsec 500'000'000. Without a timeout the limit stays null and ppoll waits
            // indefinitely.
            const auto left = std::max(std::chrono::nanoseconds(0),
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()));
            remaining.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
            remaining.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
            limit = &remaining;
        }
        const int result = ::ppoll(items.data(), items.size(), limit, nullptr);
        if (result >= 0) {
            return result;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::system_category(), "wait failed");
        }
    }
}

} // namespace vardune::io
