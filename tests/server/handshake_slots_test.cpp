#include "server/handshake_slots.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vardune::server {
namespace {

struct FakeProxy {
    void requestStop() { stopped = true; }
    bool stopped = false;
};

using Slots = BasicHandshakeSlots<FakeProxy>;

TEST(HandshakeSlotsTest, EvictsTheOldestOfTheAddressThatHoldsTheMost)
{
    Slots slots;
    std::vector<std::shared_ptr<FakeProxy>> proxies;
    std::vector<Slots::Entry> entries;
    const char* addresses[]
        = {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.2", "10.0.0.1"};
    for (const char* address : addresses) {
        proxies.push_back(std::make_shared<FakeProxy>());
        entries.push_back(slots.add(address, proxies.back()));
    }
    // 10.0.0.2 holds three: its oldest goes first.
    ASSERT_TRUE(slots.evictOne());
    EXPECT_TRUE(proxies[1]->stopped);
    // Then 10.0.0.1 and 10.0.0.2 hold two each: the address whose oldest came first.
    ASSERT_TRUE(slots.evictOne());
    EXPECT_TRUE(proxies[0]->stopped);
    ASSERT_TRUE(slots.evictOne());
    EXPECT_TRUE(proxies[2]->stopped);
    EXPECT_FALSE(proxies[3]->stopped || proxies[4]->stopped || proxies[5]->stopped);
    EXPECT_EQ(slots.size(), 3U);
    // One each now: every address holds the most, one without any does not.
    EXPECT_TRUE(slots.holdsTheMost("10.0.0.3"));
    EXPECT_FALSE(slots.holdsTheMost("10.0.0.4"));
    entries.push_back(slots.add("10.0.0.2", proxies[1]));
    EXPECT_TRUE(slots.holdsTheMost("10.0.0.2"));
    EXPECT_FALSE(slots.holdsTheMost("10.0.0.1"));
}

TEST(HandshakeSlotsTest, FinishedHandshakesAreNeverEvictedAndEvictedOnesReleaseHarmlessly)
{
    Slots slots;
    auto finished = std::make_shared<FakeProxy>();
    auto waiting = std::make_shared<FakeProxy>();
    auto finishedEntry = slots.add("10.0.0.9", finished);
    auto waitingEntry = slots.add("10.0.0.8", waiting);
    finishedEntry.release();
    EXPECT_EQ(slots.size(), 1U);
    ASSERT_TRUE(slots.evictOne());
    EXPECT_TRUE(waiting->stopped);
    EXPECT_FALSE(finished->stopped);
    waitingEntry.release(); // its teardown, after the eviction
    EXPECT_EQ(slots.size(), 0U);
    EXPECT_FALSE(slots.evictOne());

    // A proxy already gone counts as evicted, and a moved entry releases once.
    auto gone = slots.add("10.0.0.7", std::make_shared<FakeProxy>());
    Slots::Entry moved = std::move(gone);
    EXPECT_TRUE(slots.evictOne());
    moved.release();
    EXPECT_EQ(slots.size(), 0U);
}

TEST(HandshakeSlotsTest, RoomIsMadeNearTheLimitOnlyWhileUnfinishedHandshakesCrowdIt)
{
    struct Case {
        std::size_t connections, unfinished, limit;
        bool makesRoom;
    };
    // A limit of 20,000 keeps back a sixteenth, 1,250; one of 1,100 keeps back 68.
    const Case cases[] = {
        {18'749, 20'000, 20'000, false}, // below the limit's reach
        {18'750, 625, 20'000, true}, // unfinished fill half of what is kept back
        {19'999, 624, 20'000, false}, // honest clients finishing theirs: served to the limit
        {19'500, 512, 20'000, false},
        {1'032, 34, 1'100, true},
        {1'032, 33, 1'100, false},
        {1'031, 1'000, 1'100, false},
        {10, 10, 10, true}, // a limit below what is kept back
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mustMakeRoom(c.connections, c.unfinished, c.limit), c.makesRoom)
            << c.connections << " connections, " << c.unfinished << " unfinished, limit "
            << c.limit;
    }
}

} // namespace
} // namespace vardune::server
