#include "client/client.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vardune::client {
namespace {

TEST(UuidTextTest, ParsesTheCanonicalFormInEitherCase)
{
    const core::Uuid expected(core::Uuid::Bytes {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x49, 0x78,
        0x86, 0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf9});
    EXPECT_EQ(parseUuid("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), expected);
    EXPECT_EQ(parseUuid("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"), expected);
    EXPECT_EQ(parseUuid("00000000-0000-0000-0000-000000000000"), core::Uuid());
    EXPECT_EQ(formatUuid(expected), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
}

TEST(UuidTextTest, WritesTheCanonicalFormInLowerCase)
{
    const core::Uuid uuid(core::Uuid::Bytes {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x49, 0x78, 0x86,
        0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf9});
    EXPECT_EQ(uuid.toString(), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
    EXPECT_EQ(parseUuid(uuid.toString()), uuid);
}

TEST(UuidTextTest, RefusesAnythingElse)
{
    // Some entries have a wrong length, others keep the 36 characters but move a hyphen, replace
    // it or hold a non-hex digit.
    for (const std::string_view text : {
             "",
             "0f1e2d3c4b5a49788695a4b3c2d1e0f9",
             "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f",
             "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f90",
             "0f1e2d3-c4b5a-4978-8695-a4b3c2d1e0f9",
             "0f1e2d3c-4b5a-4978-8695+a4b3c2d1e0f9",
             "0g1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
             "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f}",
         }) {
        EXPECT_FALSE(parseUuid(text)) << text;
    }
}

TEST(UuidTextTest, RandomUuidsAreVersionFourAndDiffer)
{
    const auto first = randomUuid();
    const auto second = randomUuid();
    EXPECT_NE(first, second);
    // The high half of byte 6 is the version, and the top two bits of byte 8 are the variant,
    // binary 10.
    EXPECT_EQ(first.bytes()[6] >> 4, 4);
    EXPECT_EQ(first.bytes()[8] >> 6, 2);
}

} // namespace
} // namespace vardune::client
