#pragma once

#include "tests/support/bounded_wait.h"
#include "utils/base/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace vardune::test {

// Time that moves only when the test moves it: by hand, or by a step after every read.
// Counts its reads, so that a test can wait until the code under test has looked at the
// time. Any thread.
class ManualClock {
public:
    chrono::TimePoint now()
    {
        chrono::TimePoint time;
        {
            std::lock_guard lock(mutex_);
            time = now_;
            now_ += step_;
            ++reads_;
        }
        read_.notify_all();
        return time;
    }

    // A connection's clock that reads this one, which must outlive it.
    chrono::Clock clock()
    {
        return [this] { return now(); };
    }

    void advance(chrono::Ticks by)
    {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

    // From now on every read moves the time on by `step` once it has been read.
    void advanceOnEveryRead(chrono::Ticks step)
    {
        std::lock_guard lock(mutex_);
        step_ = step;
    }

    std::uint64_t reads() const
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }

    // Success once the clock has been read `count` times in all; a failure that names what
    // was waited for when eventTimeout passes first.
    testing::AssertionResult readsReach(std::uint64_t count, std::string_view what)
    {
        std::unique_lock lock(mutex_);
        if (read_.wait_for(lock, eventTimeout, [&] { return reads_ >= count; }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
            << "waited " << eventTimeout.count() << " s in vain for " << what;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable read_; // notified after each read
    chrono::TimePoint now_ {std::chrono::hours(1000)}; // guarded by mutex_
    chrono::Ticks step_ {0}; // guarded by mutex_
    std::uint64_t reads_ = 0; // guarded by mutex_
};

} // namespace vardune::test
