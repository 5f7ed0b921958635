/*
 * Checks UTF-8 decoding at the edges of what is well formed. decode() is tried on single
 * sequences, where a failure is an empty result, and validPrefixLength() and isValid() on longer
 * texts.
 */
#include "utils/codec/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace vardune::utf8 {
namespace {

using namespace std::string_view_literals;

TEST(Utf8Test, DecodesTheFirstSequenceAndRefusesMalformedOnes)
{
    struct Case {
        const char* name;
        // A view keeps its length, so the NUL case, written with the sv suffix, is one byte long
        // and differs from the empty one.
        std::string_view bytes;
        char32_t codePoint;
        std::size_t length; // 0: malformed
    };
    // Each refused form lies just beyond an accepted one. E0 9F BF would give 0x7FF, which fits
    // two bytes; ED A0 80 would give the surrogate 0xD800; F4 90 80 80 would give 0x110000, one
    // past the highest code point.
    const Case cases[] = {
        {"NUL", "\0"sv, 0, 1},
        {"highest of one byte", "\x7F", 0x7F, 1},
        {"lowest of two bytes", "\xC2\x80", 0x80, 2},
        {"highest of two bytes", "\xDF\xBF", 0x7FF, 2},
        {"lowest of three bytes", "\xE0\xA0\x80", 0x800, 3},
        {"just below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
        {"just above the surrogates", "\xEE\x80\x80", 0xE000, 3},
        {"highest of three bytes", "\xEF\xBF\xBF", 0xFFFF, 3},
        {"lowest of four bytes", "\xF0\x90\x80\x80", 0x10000, 4},
        {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"only the first sequence counts", "\xC3\xA4\xFF", 0xE4, 2},
        {"empty", "", 0, 0},
        {"continuation byte first", "\x80", 0, 0},
        {"last continuation byte first", "\xBF", 0, 0},
        {"overlong two bytes (C0)", "\xC0\x80", 0, 0},
        {"overlong two bytes (C1)", "\xC1\xBF", 0, 0},
        {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
        {"lowest surrogate", "\xED\xA0\x80", 0, 0},
        {"highest surrogate", "\xED\xBF\xBF", 0, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
        {"lead byte FF", "\xFF", 0, 0},
        {"two bytes cut", "\xC2", 0, 0},
        {"three bytes cut", "\xE2\x82", 0, 0},
        {"four bytes cut", "\xF0\x9F\x98", 0, 0},
        {"continuation replaced by ASCII", "\xE2\x41\xAC", 0, 0},
        {"last continuation replaced by a lead byte", "\xE2\x82\xC3\xA4", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode(c.bytes);
        // Ends the test at the first mismatch; the trace above names the case.
        ASSERT_EQ(decoded.has_value(), c.length != 0);
        if (decoded) {
            EXPECT_EQ(decoded->value, c.codePoint);
            EXPECT_EQ(decoded->length, c.length);
        }
    }
}

TEST(Utf8Test, ValidPrefixEndsAtTheFirstMalformedSequence)
{
    EXPECT_EQ(validPrefixLength(""), 0U);
    // 6 ASCII bytes and sequences of 2, 3 and 4 bytes make 15: the result counts bytes, not
    // characters.
    EXPECT_EQ(validPrefixLength("plain \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), 15U);
    // The stray byte ends the prefix at 2 + 2 = 4, even though a valid z follows.
    EXPECT_EQ(validPrefixLength("ab\xC3\xA4\x80z"), 4U);
    // A sequence cut off by the end of the text does not count, not even in part.
    EXPECT_EQ(validPrefixLength("ab\xE2\x82"), 2U);
    EXPECT_TRUE(isValid("\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(isValid("a\xED\xA0\x80"));
}

} // namespace
} // namespace vardune::utf8
