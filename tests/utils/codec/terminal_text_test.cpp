#include "utils/codec/terminal_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vardune::text {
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
        {"right-to-left override and pop", "abc\u202Egpj.exe\u202C", "abc\\u202egpj.exe\\u202c"},
        {"embeddings and overrides, first and last", "\u202A\u202B\u202D", "\\u202a\\u202b\\u202d"},
        {"isolates, first and last", "\u2066x\u2067\u2068\u2069", "\\u2066x\\u2067\\u2068\\u2069"},
        {"marks", "\u200E\u200F\u061C", "\\u200e\\u200f\\u061c"},
        {"neighbours of the bidirectional controls stay", "\u2029\u202F\u2065\u206A\u200D",
            "\u2029\u202F\u2065\u206A\u200D"},
        {"stray continuation and invalid lead bytes", "a\x80\xFF", "a\\x80\\xff"},
        {"overlong form, byte by byte", "\xC0\xAF", "\\xc0\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"cut sequence before a valid one", "\xE2\x82\xC3\xA4", "\\xe2\\x82\xC3\xA4"},
        {"cut sequence at the end", "x\xF0\x9F\x98", "x\\xf0\\x9f\\x98"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeControlCharacters(c.text), c.shown) << c.name;
}

TEST(TerminalTextTest, JsonStringEscapesWhatJsonRequiresAndWhatDrivesATerminal)
{
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view literal;
    };
    const Case cases[] = {
        {"empty", "", R"("")"},
        {"plain and non-ASCII text", "Zoë 東京 \xF0\x9F\x98\x80", "\"Zoë 東京 \xF0\x9F\x98\x80\""},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other C0 controls", "\0\x1B\x1F"sv, R"("\u0000\u001b\u001f")"},
        {"DEL, C1 and bidirectional controls", "\x7F\xC2\x85\u202E", R"("\u007f\u0085\u202e")"},
        {"slash stays", "a/b", R"("a/b")"},
        {"malformed bytes as escaped surrogates", "a\x80\xFF\xC3", R"("a\udc80\udcff\udcc3")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonString(c.text), c.literal) << c.name;
}

} // namespace
} // namespace vardune::text
