#include "server/connection_counters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardune::server {
namespace {

using ::testing::ElementsAre;

AddressCount counted(const char* address, std::uint64_t count)
{
    return {address, count};
}

TEST(TopAddressesTest, CountsExactlyWhileTheSlotsHoldEveryAddress)
{
    TopAddresses top;
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.2", "192.0.2.3", "192.0.2.3",
             "192.0.2.3", "192.0.2.4", "192.0.2.2", "192.0.2.3"})
        top.count(address);
    EXPECT_THAT(top.top(3),
        ElementsAre(counted("192.0.2.3", 4), counted("192.0.2.2", 3), counted("192.0.2.1", 1)))
        << "equal counts keep the order first counted";
    EXPECT_EQ(top.top(10).size(), 4U);
    top.clear();
    EXPECT_TRUE(top.top(3).empty());
}

// Ten thousand addresses with a connection each, and between them the two hosts behind a
// fifth and a tenth of the failures: those two lead, whatever the number of others.
TEST(TopAddressesTest, AFloodFromManyAddressesLeavesTheHeavyHittersOnTop)
{
    TopAddresses top;
    std::uint64_t total = 0;
    for (int i = 0; i < 10000; ++i) {
        top.count("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "."
            + std::to_string(i % 256));
        ++total;
        if (i % 3 == 0) {
            top.count("198.51.100.7");
            ++total;
        }
        if (i % 6 == 0) {
            top.count("203.0.113.9");
            ++total;
        }
    }
    const auto found = top.top(3);
    ASSERT_EQ(found.size(), 3U);
    EXPECT_EQ(found[0].address, "198.51.100.7");
    EXPECT_EQ(found[1].address, "203.0.113.9");
    // Never below the true count, and above it by at most total / slots.
    EXPECT_GE(found[0].count, 3334U);
    EXPECT_LE(found[0].count, 3334U + total / TopAddresses::slots);
    EXPECT_GE(found[1].count, 1667U);
    EXPECT_LE(found[1].count, 1667U + total / TopAddresses::slots);
}

TEST(ConnectionCountersTest, TakesTheAddressesOfFailuresOnlyAndStartsAgain)
{
    ConnectionCounters counters;
    counters.ended(ConnectionEnd::TlsHandshakeFailed, "192.0.2.1");
    counters.ended(ConnectionEnd::TlsHandshakeFailed, "192.0.2.1");
    counters.ended(ConnectionEnd::ClientClosed, "192.0.2.2");
    counters.ended(ConnectionEnd::ServerStopped, "192.0.2.3");
    counters.ended(ConnectionEnd::Refused, "");
    const auto activity = counters.take();
    const auto of = [&](ConnectionEnd cause) {
        return activity.topAddresses[static_cast<std::size_t>(cause)];
    };
    EXPECT_THAT(of(ConnectionEnd::TlsHandshakeFailed), ElementsAre(counted("192.0.2.1", 2)));
    EXPECT_TRUE(of(ConnectionEnd::ClientClosed).empty());
    EXPECT_TRUE(of(ConnectionEnd::ServerStopped).empty());
    EXPECT_TRUE(of(ConnectionEnd::Refused).empty()) << "an address that could not be read";
    EXPECT_EQ(activity.ended[static_cast<std::size_t>(ConnectionEnd::Refused)], 1U);

    const auto next = counters.take();
    EXPECT_TRUE(next.empty());
    EXPECT_TRUE(
        next.topAddresses[static_cast<std::size_t>(ConnectionEnd::TlsHandshakeFailed)].empty());
}

} // namespace
} // namespace vardune::server
