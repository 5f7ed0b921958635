/*
 * Checks what reaches a log sink when events are logged, and how an event's message id is formed.
 * The fixture registers a source and collects each entry through a scoped sink, so the tests log
 * first and then look at the collected entries.
 */
#include "utils/system/event_log.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

namespace vardune::service {
namespace {

const core::Uuid provider {core::Uuid::Bytes {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
    0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};

EventDescriptor event(std::uint16_t id, std::uint8_t level)
{
    EventDescriptor descriptor;
    descriptor.id = id;
    descriptor.level = level;
    descriptor.keyword = 0x8000000000000001;
    return descriptor;
}

class EventLogTest : public ::testing::Test {
protected:
    // The event with id 3 and level 1 is the one that logFatalError is expected to use later.
    EventLogTest() { registerEventSource("CorvaneTest", provider, event(3, 1)); }

    std::vector<LogEntry> entries;
    // Declared after the vector it writes to, so the sink is removed before the vector is
    // destroyed.
    ScopedLogSink sink {[this](const LogEntry& entry) { entries.push_back(entry); }};
};

TEST_F(EventLogTest, EntryCarriesTextPrioritySourceAndMessageId)
{
    log(event(1, 4), "Listening for incoming connections on port 1.");
    log(event(4, 1), "bad command line");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "Listening for incoming connections on port 1.");
    // The syslog priority is not the event level: level 4 gives 6 here, and level 1 gives 2 below.
    EXPECT_EQ(entries[0].priority, 6);
    EXPECT_EQ(entries[0].syslogIdentifier, "CorvaneTest");
    // The provider's bytes in hexadecimal, with the last one changed by the event id: 0xff becomes
    // 0xfe for id 1 and 0xfb for id 4.
    EXPECT_EQ(entries[0].messageId, "00112233445566778899aabbccddeefe");
    EXPECT_EQ(entries[0].event.keyword, 0x8000000000000001);
    EXPECT_EQ(entries[1].priority, 2);
    EXPECT_EQ(entries[1].messageId, "00112233445566778899aabbccddeefb");
}

TEST_F(EventLogTest, FatalErrorUsesTheRegisteredEvent)
{
    logFatalError(std::runtime_error("Another instance of the server is already running"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].event.id, 3);
    EXPECT_EQ(entries[0].priority, 2);
    EXPECT_EQ(entries[0].message, "Another instance of the server is already running");
}

TEST_F(EventLogTest, AFailingSinkDoesNotReachTheCaller)
{
    const ScopedLogSink failing([](const LogEntry&) { throw std::runtime_error("full"); });
    EXPECT_NO_THROW(log(event(1, 4), "text"));
}

TEST(MessageIdTest, IsDistinctForEachEventOfAProvider)
{
    std::set<std::string> ids;
    // Goes beyond 256, so that an id which took in only the low byte of the event id would repeat
    // and shrink the set.
    for (std::uint16_t id = 0; id < 300; ++id) {
        const auto messageId = messageIdOf(provider, event(id, 4));
        EXPECT_EQ(messageId.size(), 32u);
        ids.insert(messageId);
    }
    EXPECT_EQ(ids.size(), 300u);
}

} // namespace
} // namespace vardune::service
