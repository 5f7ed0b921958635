#pragma once

#include "config/server_config.h"
#include "server/connection_counters.h"
#include "utils/base/clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vardune::app {

// The opt-in log of ended connections ("connectionLog"): one event per connection, for
// failures only or for all. A flood of connections cannot flood the system's log: a token
// bucket lets `burst` lines through at once and then one per `refillInterval`; what it holds
// back is counted, and the count goes out as one line before the next line let through, or
// at the next flush. Any thread.
class ConnectionLog {
public:
    static constexpr std::size_t burst = 100;
    static constexpr chrono::Ticks refillInterval = std::chrono::milliseconds(100);

    // The bucket starts full; its time is read from `clock`.
    explicit ConnectionLog(chrono::Clock clock = chrono::now);

    void setMode(config::ConnectionLogMode mode) noexcept { mode_.store(mode); }

    void write(const server::EndedConnection& connection);

    // Writes the count of lines held back since the last line, if any.
    void flush();

private:
    // Takes a token if one is there; otherwise counts the line as held back. Returns whether
    // the line goes out, and the count held back before it, which goes out first.
    bool admit(std::uint64_t& heldBack);

    chrono::Clock clock_;
    std::atomic<config::ConnectionLogMode> mode_ {config::ConnectionLogMode::off};
    std::mutex mutex_;
    std::size_t tokens_ = burst; // guarded by mutex_
    chrono::TimePoint refilled_; // guarded by mutex_: when tokens_ was last topped up
    std::uint64_t suppressed_ = 0; // guarded by mutex_
};

} // namespace vardune::app
