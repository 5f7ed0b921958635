/*
 * Checks how claims on one shared memory budget are granted, queued in arrival order and given
 * back. Each claim is tied to a stop source, which the memory signals once a claim that had to
 * wait is granted, so the tests compare the claimed total with the wake-ups.
 */
#include "messaging/packet_memory.h"

#include "utils/base/memory.h"

#include <gtest/gtest.h>

namespace vardune::messaging {
namespace {

constexpr std::size_t mib = 1024 * 1024;

TEST(PacketMemoryTest, ClaimsThatFitAreGrantedAtOnceAndTheOthersInArrivalOrder)
{
    PacketMemory memory(16 * mib);
    io::StopSource wakeA, wakeB, wakeC;
    PacketMemory::Claim a(memory, wakeA), b(memory, wakeB), c(memory, wakeC);
    EXPECT_TRUE(a.request(10 * mib));
    EXPECT_FALSE(b.request(8 * mib));
    // It would fit, but it came after one that waits.
    EXPECT_FALSE(c.request(1 * mib));
    EXPECT_TRUE(b.isWaiting());
    EXPECT_TRUE(c.isWaiting());
    EXPECT_FALSE(wakeB.isSignalled());
    EXPECT_EQ(memory.claimed(), 10 * mib);

    a.release();
    EXPECT_TRUE(wakeB.isSignalled());
    EXPECT_TRUE(wakeC.isSignalled());
    // Asking again after the grant must not count twice: 8 + 1 = 9 MiB stay claimed.
    EXPECT_TRUE(b.request(8 * mib));
    EXPECT_TRUE(c.request(1 * mib));
    EXPECT_FALSE(wakeA.isSignalled());
    EXPECT_EQ(memory.claimed(), 9 * mib);
}

TEST(PacketMemoryTest, AClaimThatLeavesTheLineOrEndsGivesWayToTheNext)
{
    PacketMemory memory(16 * mib);
    io::StopSource wakeA, wakeB, wakeC;
    PacketMemory::Claim a(memory, wakeA);
    EXPECT_TRUE(a.request(12 * mib));
    {
        PacketMemory::Claim b(memory, wakeB);
        EXPECT_FALSE(b.request(8 * mib));
        PacketMemory::Claim c(memory, wakeC);
        EXPECT_FALSE(c.request(4 * mib));
        // b holds nothing yet, but its place in line blocked c. Once it leaves, 12 + 4 = 16 MiB
        // fits exactly, so the limit itself may be reached.
        b.release(); // the connection waiting first ends
        EXPECT_TRUE(wakeC.isSignalled());
        EXPECT_FALSE(c.isWaiting());
        EXPECT_EQ(memory.claimed(), 16 * mib);
    }
    EXPECT_EQ(memory.claimed(), 12 * mib) << "an ended claim gives back what it held";
}

TEST(PacketMemoryTest, LimitIsNeverBelowTwoLargestPacketsAndDefaultsToAnEighthOfTheMachine)
{
    EXPECT_EQ(PacketMemory(1).limit(), PacketMemory::minimumLimit);
    PacketMemory memory;
    memory.setLimit(mib);
    EXPECT_EQ(memory.limit(), PacketMemory::minimumLimit);
    EXPECT_GT(tools::physicalMemory(), 0U);
    // The eighth has a floor: 256 MiB of memory would give 32 MiB and is raised to 64 MiB.
    EXPECT_EQ(
        PacketMemory::defaultLimit(), std::max<std::size_t>(tools::physicalMemory() / 8, 64 * mib));
}

} // namespace
} // namespace vardune::messaging
