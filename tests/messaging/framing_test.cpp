/*
 * Checks how transferWindow advances a progress counter over a buffer through a callback that
 * reports how many bytes it moved. One test follows a transfer to its end, the other checks that a
 * refused call leaves the counter alone.
 */
#include "messaging/framing.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace vardune::messaging {
namespace {

TEST(TransferWindow, OffersOnlyTheRestPastTheProgressUntilItIsGone)
{
    std::array<std::byte, 5> buffer {};
    std::uint64_t progress = 2;
    std::vector<std::size_t> offered;
    const auto moving = [&](std::uint64_t count) {
        return TransferFunction([&offered, count](std::span<std::byte> window) {
            offered.push_back(window.size());
            return count;
        });
    };

    // Progress starts at 2 of 5, so 3 bytes are offered. Moving 0 leaves it there, moving 1 brings
    // it to 3, and moving 2 of the remaining 2 reaches 5, the only call that returns true.
    EXPECT_FALSE(transferWindow(moving(0), buffer, progress, "read"));
    EXPECT_FALSE(transferWindow(moving(1), buffer, progress, "read"));
    EXPECT_TRUE(transferWindow(moving(2), buffer, progress, "read"));
    EXPECT_EQ(progress, 5u);
    EXPECT_EQ(offered, (std::vector<std::size_t> {3, 3, 2}));
}

TEST(TransferWindow, RefusesAnEmptyRestAndATransferClaimingMoreThanItWasOffered)
{
    struct Case {
        const char* name;
        std::uint64_t progress;
        std::uint64_t claimed;
        std::string error;
    };
    // With 4 of 4 bytes done there is no window to offer. With 1 done the window is 3, so a claim
    // of 4 exceeds it by one.
    const Case cases[] = {
        {"nothing left", 4, 0, "internal error: failed to validate the size of the write window"},
        {"one byte too many", 1, 4, "internal error: transfer function moved more than its window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::byte, 4> buffer {};
        std::uint64_t progress = c.progress;
        const TransferFunction claiming = [&c](std::span<std::byte>) { return c.claimed; };
        try {
            transferWindow(claiming, buffer, progress, "write");
            ADD_FAILURE() << "no logic error";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
        EXPECT_EQ(progress, c.progress) << "a refused transfer must not move the window";
    }
}

} // namespace
} // namespace vardune::messaging
