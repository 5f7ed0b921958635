#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>

namespace vardune::test {

// How long a test waits for what another thread is to do before it counts as a hang.
inline constexpr std::chrono::seconds eventTimeout {10};

// Success once the future is ready; a failure that names what was waited for when the
// timeout passes first. For ASSERT_TRUE, so that a broken wake-up fails the test instead of
// stalling it.
template <class T>
testing::AssertionResult becomesReady(const std::future<T>& future, std::string_view what,
    std::chrono::seconds timeout = eventTimeout)
{
    if (future.wait_for(timeout) == std::future_status::ready)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "waited " << timeout.count() << " s in vain for " << what;
}

} // namespace vardune::test
