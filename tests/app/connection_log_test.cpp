#include "app/connection_log.h"

#include "app/events.h"
#include "tests/support/manual_clock.h"
#include "utils/system/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vardune::app {
namespace {

using namespace std::chrono_literals;
using config::ConnectionLogMode;
using server::ConnectionEnd;

const server::EndedConnection tlsFailure {
    .cause = ConnectionEnd::TlsHandshakeFailed, .address = "192.0.2.7", .duration = 12ms};

class ConnectionLogTest : public ::testing::Test {
protected:
    ConnectionLogTest()
    {
        // The console lines are the log's too; the test reads the entries.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~ConnectionLogTest() override
    {
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }

    // The ids of the entries so far, and their texts.
    std::vector<std::uint16_t> ids()
    {
        const std::lock_guard lock(mutex_);
        std::vector<std::uint16_t> found;
        for (const auto& entry : entries_)
            found.push_back(entry.event.id);
        return found;
    }

    std::mutex mutex_;
    std::vector<service::LogEntry> entries_; // guarded by mutex_
    service::ScopedLogSink sink_ {[this](const service::LogEntry& entry) {
        const std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }};
    test::ManualClock clock_;
    ConnectionLog log_ {clock_.clock()};
};

TEST_F(ConnectionLogTest, WritesWhatItsModeAsksFor)
{
    const server::EndedConnection closed {
        .cause = ConnectionEnd::ClientClosed, .address = "192.0.2.8"};
    const server::EndedConnection stopped {
        .cause = ConnectionEnd::ServerStopped, .address = "192.0.2.9"};
    struct Case {
        ConnectionLogMode mode;
        std::size_t lines; // of tlsFailure, closed and stopped
    };
    for (const auto& [mode, lines] : {Case {ConnectionLogMode::off, 0},
             Case {ConnectionLogMode::failures, 1}, Case {ConnectionLogMode::all, 3}}) {
        SCOPED_TRACE(static_cast<int>(mode));
        entries_.clear();
        log_.setMode(mode);
        for (const auto* connection : {&tlsFailure, &closed, &stopped})
            log_.write(*connection);
        EXPECT_EQ(ids().size(), lines);
    }
}

TEST_F(ConnectionLogTest, NamesTheClientSafelyAndCarriesEachDetailAsAField)
{
    const core::Uuid uuid(core::Uuid::Bytes {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x49, 0x78, 0x86,
        0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf9});
    log_.setMode(ConnectionLogMode::all);
    log_.write({.cause = ConnectionEnd::PingUnanswered,
        .address = "192.0.2.7",
        .clientName = "sensor\n\"7\"",
        .clientUuid = uuid,
        .duration = 65'250ms});
    log_.write(tlsFailure);
    ASSERT_EQ(entries_.size(), 2U);
    EXPECT_EQ(entries_[0].event.id, connectionEndedEvent.id);
    EXPECT_EQ(entries_[0].message,
        "Connection from 192.0.2.7 of the client \"sensor\\n\\\"7\\\"\" "
        "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9 ended after 65.250 s: ping unanswered.");
    std::vector<std::string> fields;
    for (const auto& field : entries_[0].fields)
        fields.push_back(field.name + "=" + field.value);
    EXPECT_THAT(fields,
        ::testing::ElementsAre("PEER_ADDRESS=192.0.2.7", "END_CAUSE=PING_UNANSWERED",
            "DURATION_MS=65250", "CLIENT_NAME=sensor\n\"7\"",
            "CLIENT_UUID=0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
    EXPECT_EQ(entries_[1].message,
        "Connection from 192.0.2.7 ended after 0.012 s: TLS handshake failed.");
}

// A flood gets the burst, then one line per interval; the count of what was held back goes
// out before the next line, or at the flush, and only once.
TEST_F(ConnectionLogTest, AFloodGetsTheBurstThenTheRateAndTheCountOfTheRest)
{
    log_.setMode(ConnectionLogMode::failures);
    for (std::size_t i = 0; i < ConnectionLog::burst + 5; ++i)
        log_.write(tlsFailure);
    EXPECT_EQ(ids(), std::vector<std::uint16_t>(ConnectionLog::burst, connectionEndedEvent.id));

    clock_.advance(ConnectionLog::refillInterval * 2);
    for (int i = 0; i < 4; ++i)
        log_.write(tlsFailure);
    const auto afterRefill = ids();
    ASSERT_EQ(afterRefill.size(), ConnectionLog::burst + 3);
    EXPECT_EQ(afterRefill[ConnectionLog::burst], connectionLogSuppressedEvent.id);
    EXPECT_EQ(entries_[ConnectionLog::burst].message,
        "5 connection log lines suppressed: more connections ended than the log's rate limit "
        "lets through.");
    EXPECT_EQ(afterRefill.back(), connectionEndedEvent.id);

    log_.flush();
    log_.flush();
    ASSERT_EQ(ids().size(), ConnectionLog::burst + 4);
    EXPECT_EQ(entries_.back().message,
        "2 connection log lines suppressed: more connections ended than the log's rate limit "
        "lets through.");

    // Quiet for long enough, the bucket is full again, and no more than full.
    clock_.advance(1h);
    for (std::size_t i = 0; i < ConnectionLog::burst + 1; ++i)
        log_.write(tlsFailure);
    EXPECT_EQ(ids().size(), 2 * ConnectionLog::burst + 4);
}

} // namespace
} // namespace vardune::app
