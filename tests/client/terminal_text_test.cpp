#include "client/terminal_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vardune::client {
namespace {

using namespace std::string_view_literals;

TEST(TerminalTextTest, EscapesControlsBackslashesAndMalformedBytesOnly)
{
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view shown;
    };
    const Case cases[] = {
        {"plain and non-ASCII text", "Zoë 東京 \xF0\x9F\x98\x80", "Zoë 東京 \xF0\x9F\x98\x80"},
        {"backslash", "a\\b", "a\\\\b"},
        {"named escapes", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"other C0 controls", "\0\x07\x1B[2J\x1F"sv, "\\x00\\x07\\x1b[2J\\x1f"},
        {"DEL", "\x7F", "\\x7f"},
        {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9B", "\\u0080\\u0085\\u009b"},
        {"first character after the C1 range", "\xC2\xA0", "\xC2\xA0"},
        {"stray continuation and invalid lead bytes", "a\x80\xFF", "a\\x80\\xff"},
        {"overlong form, byte by byte", "\xC0\xAF", "\\xc0\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"cut sequence before a valid one", "\xE2\x82\xC3\xA4", "\\xe2\\x82\xC3\xA4"},
        {"cut sequence at the end", "x\xF0\x9F\x98", "x\\xf0\\x9f\\x98"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeControlCharacters(c.text), c.shown) << c.name;
}

} // namespace
} // namespace vardune::client
