#include "utils/codec/json_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vardune::json::decoder {
namespace {

using namespace std::string_literals;

// The stream is gone once this returns, while the tests go on using the Document, so the Document
// must not depend on it. The path serves as the label in locations; the content comes from the
// text.
Document parse(std::string text)
{
    io::MemoryCharacterInputStream stream(std::move(text));
    return Document(stream, "conf/x.json");
}

// The located text of the error that fn throws, or a note that it threw none.
template <class Fn> std::string locatedError(Fn&& fn)
{
    // Only located errors are caught. An exception of another type leaves this function and fails
    // the test instead of passing as text.
    try {
        fn();
    } catch (const WrappedException<std::runtime_error>& e) {
        return e.what();
    }
    // Ordinary text, so a missing error shows up as a difference in the caller's comparison.
    return "no error";
}

struct SyntaxCase {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // A std::string rather than a C string, because one case holds a NUL byte; its literal needs
    // the s suffix to keep what follows the NUL.
    std::string text;
    // Position and message only; the test puts the path in front.
    std::string error;
};

// Listings and failure messages show the case's name, not its bytes.
void PrintTo(const SyntaxCase& c, std::ostream* out)
{
    *out << c.name;
}

class SyntaxErrorTest : public testing::TestWithParam<SyntaxCase> { };

// Nothing is asked of the Document here: building it must already find the error, wherever in the
// text it is.
TEST_P(SyntaxErrorTest, IsReportedAtItsLineAndColumn)
{
    EXPECT_EQ(locatedError([&] { parse(GetParam().text); }), "conf/x.json:" + GetParam().error);
}

// Positions name the character at which parsing could not go on. In {"a": 01} the 0 at column 7 is
// a complete number, so the 1 at column 8 is the error. Input that ends too early is reported one
// past its last character: "[1, 2" gives 1:6. With two umlauts in the name the second comma is at
// column 10, though it is the twelfth byte. The 200000 brackets must be read to their end without
// overflowing the stack.
INSTANTIATE_TEST_SUITE_P(Json, SyntaxErrorTest,
    testing::Values(SyntaxCase {"MissingComma", "{\n  \"a\": 1\n  \"b\": 2\n}",
                        "3:3: expected ',' or '}' after the member"},
        SyntaxCase {"TrailingComma", "{\"a\": 1,}", "1:9: expected a member name in double quotes"},
        SyntaxCase {"Comment", "{ // note\n}", "1:3: expected a member name in double quotes"},
        SyntaxCase {"Empty", "", "1:1: the document is empty"},
        SyntaxCase {"OnlyWhitespace", "\n\n  ", "3:3: the document is empty"},
        SyntaxCase {"TwoValues", "{} {}", "1:4: unexpected text after the top-level value"},
        SyntaxCase {"TextAfterNulByte", "{}\0x"s, "1:3: unexpected text after the top-level value"},
        SyntaxCase {"LeadingZero", "{\"a\": 01}", "1:8: expected ',' or '}' after the member"},
        SyntaxCase {"NotANumber", "{\"a\": NaN}", "1:7: invalid value"},
        SyntaxCase {"SingleQuotes", "{'a': 1}", "1:2: expected a member name in double quotes"},
        SyntaxCase {"MissingColon", "{\"a\" 1}", "1:6: expected ':' after the member name"},
        SyntaxCase {"UnclosedArray", "[1, 2", "1:6: expected ',' or ']' after the element"},
        SyntaxCase {
            "UnclosedString", "{\"a\": \"b", "1:9: missing closing quotation mark of a string"},
        SyntaxCase {"BadEscape", "{\"a\": \"x\\qy\"}", "1:9: invalid escape sequence in a string"},
        SyntaxCase {"BadUnicodeEscape", "{\"a\": \"\\u12G4\"}",
            "1:8: invalid hexadecimal digits in a \\u escape"},
        SyntaxCase {"ControlCharacterInString", "{\"a\": \"x\ty\"}",
            "1:9: unescaped control character in a string"},
        SyntaxCase {
            "TruncatedUtf8Sequence", "{\"a\": \"\xC3\x28\"}", "1:8: invalid UTF-8 in a string"},
        SyntaxCase {"OverlongUtf8", "{\"a\": \"\xC0\xAF\"}", "1:8: invalid UTF-8 in a string"},
        SyntaxCase {
            "Utf8EncodedSurrogate", "{\"a\": \"\xED\xA0\x80\"}", "1:8: invalid UTF-8 in a string"},
        SyntaxCase {"StrayContinuationByte", "{\"\x80\": 1}", "1:3: invalid UTF-8 in a string"},
        SyntaxCase {"LoneLowSurrogateEscape", "{\"a\": \"\\\\\\u00e9\\uDC00\"}",
            "1:16: invalid surrogate pair in a \\u escape"},
        SyntaxCase {"LoneLowSurrogateEscapeInAName", "{\"\\udfff\": 1}",
            "1:3: invalid surrogate pair in a \\u escape"},
        SyntaxCase {"ColumnsCountCharacters", "{\"\xC3\xA4\xC3\xB6\": 1,,}",
            "1:10: expected a member name in double quotes"},
        SyntaxCase {"NumberMissingFraction", "[1.]", "1:4: missing digits after the decimal point"},
        SyntaxCase {"DeepNestingDoesNotExhaustTheStack", std::string(200000, '['),
            "1:200001: invalid value"}),
    [](const testing::TestParamInfo<SyntaxCase>& c) { return std::string(c.param.name); });

TEST(JsonDocumentTest, LocatesNamesAndValuesAtTheirFirstCharacter)
{
    // The first string contains an escaped quote and a comma, neither of which may end it; "n"
    // therefore starts at column 18. The tab counts as one column, and so does the two-byte letter
    // on the third line, which puts true at column 7.
    const Document document = parse("{\n"
                                    "  \"s\": \"a\\\", b\", \"n\": -1.5e3,\n"
                                    "\t\"\xC3\xA4\": true,\n"
                                    "  \"o\": {\"x\": null}\n"
                                    "}");
    std::vector<std::string> seen;
    const Object object = document.readAsObject();
    EXPECT_EQ(object.location().toString(), "conf/x.json:1:1");
    // Visits the direct members only: "o" is seen, but the "x" inside it is not.
    object.visit([&](const Name& name, const Value& value) {
        seen.push_back(std::string(name.text()) + "@" + name.location().toString() + " "
            + value.location().toString());
    });
    EXPECT_THAT(seen,
        testing::ElementsAre("s@conf/x.json:2:3 conf/x.json:2:8",
            "n@conf/x.json:2:18 conf/x.json:2:23", "\xC3\xA4@conf/x.json:3:2 conf/x.json:3:7",
            "o@conf/x.json:4:3 conf/x.json:4:8"));
}

// Repeated names are neither merged nor refused, so code that wants a name once has to check that
// itself.
TEST(JsonDocumentTest, VisitsEveryOccurrenceOfARepeatedNameInOrder)
{
    const Document document = parse(R"({"a": "1", "b": "2", "a": "3"})");
    std::string order;
    document.readAsObject().visit([&](const Name& name, const Value& value) {
        order += std::string(name.text()) + "=" + std::string(value.readAsString().text()) + ";";
    });
    EXPECT_EQ(order, "a=1;b=2;a=3;");
}

TEST(JsonDocumentTest, DecodesEscapesIntoUtf8)
{
    // The pair D83D, DE00 is one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes
    // in UTF-8. In "b" the first backslash escapes the second, so uDC00 is plain text and no lone
    // surrogate.
    const Document document = parse(R"({"a": "\u00e9\uD83D\uDE00", "b": "\\uDC00"})");
    std::vector<std::string> texts;
    document.readAsObject().visit(
        [&](const Name&, const Value& value) { texts.emplace_back(value.readAsString().text()); });
    EXPECT_THAT(texts, testing::ElementsAre("\xC3\xA9\xF0\x9F\x98\x80", "\\uDC00"));
}

// Numbers come back as their source text. Conversion to a double would lose digits of the 30-digit
// value and the spelling "E+3".
TEST(JsonDocumentTest, KeepsNumbersAsWritten)
{
    const Document document
        = parse(R"({"a": 8080.5, "b": -1.5E+3, "c": 123456789012345678901234567890})");
    std::vector<std::string> texts;
    document.readAsObject().visit(
        [&](const Name&, const Value& value) { texts.emplace_back(value.parseNumberString()); });
    EXPECT_THAT(texts, testing::ElementsAre("8080.5", "-1.5E+3", "123456789012345678901234567890"));
}

TEST(JsonDocumentTest, ReadsArrayElementsInOrderWithTheirLocations)
{
    const Document document = parse("[\"a\", [],\n 7]");
    std::vector<std::string> seen;
    for (const Value& element : document.root().readAsArray()) {
        seen.push_back(element.location().toString());
    }
    EXPECT_THAT(
        seen, testing::ElementsAre("conf/x.json:1:2", "conf/x.json:1:7", "conf/x.json:2:2"));
    EXPECT_TRUE(document.root().readAsArray()[1].readAsArray().empty());
    EXPECT_EQ(locatedError([&] { parse("{}").root().readAsArray(); }),
        "conf/x.json:1:1: expected an array, found an object");
}

TEST(JsonDocumentTest, ReportsAValueOfTheWrongKindAtTheValue)
{
    // The two leading spaces show that the location is that of the value, column 3, not that of
    // the text's start.
    const Document array = parse("  [1]");
    EXPECT_EQ(locatedError([&] { array.readAsObject(); }),
        "conf/x.json:1:3: expected an object, found an array");

    // A number in quotes stays a string, and null does not pass for an empty object.
    const Document object = parse("{\"n\": \"8080\", \"s\": 5, \"o\": null}");
    std::vector<std::string> errors;
    object.readAsObject().visit([&](const Name& name, const Value& value) {
        if (name.text() == "n") {
            // The error is caught inside the callback, so the visit goes on to the next member.
            errors.push_back(locatedError([&] { value.parseNumberString(); }));
        } else if (name.text() == "s") {
            errors.push_back(locatedError([&] { value.readAsString(); }));
        } else {
            errors.push_back(locatedError([&] { value.readAsObject(); }));
        }
    });
    EXPECT_THAT(errors,
        testing::ElementsAre("conf/x.json:1:7: expected a number, found a string",
            "conf/x.json:1:20: expected a string, found a number",
            "conf/x.json:1:28: expected an object, found null"));
}

// The parser accepts any name and number; the code that knows the limits raises these errors
// through the Name or Value. Hence the two columns: 5 for the name, 13 for the value.
TEST(JsonDocumentTest, RaisesRangeAndUnknownParameterErrorsAtValueAndName)
{
    const Document document = parse("{\n    \"Port\": 70000\n}");
    std::vector<std::string> errors;
    document.readAsObject().visit([&](const Name& name, const Value& value) {
        errors.push_back(locatedError([&] { name.throwUnknownParameter(); }));
        errors.push_back(locatedError([&] { value.throwRangeError(); }));
    });
    EXPECT_THAT(errors,
        testing::ElementsAre(
            "conf/x.json:2:5: unknown parameter \"Port\"", "conf/x.json:2:13: value out of range"));
}

// The same error is seen through two bases. As a std::runtime_error its what() includes the
// location, while Exception gives the bare message and the location separately.
TEST(JsonExceptionTest, WrapsAnErrorWithItsLocation)
{
    const Location location(std::make_shared<const std::string>("/etc/a b/config.json"), 3, 5);
    const WrappedException<std::runtime_error> error(location, std::runtime_error("bad"));
    const std::runtime_error& asRuntimeError = error;
    const Exception& asDecoderError = error;
    EXPECT_STREQ(asRuntimeError.what(), "/etc/a b/config.json:3:5: bad");
    EXPECT_EQ(asDecoderError.message(), "bad");
    EXPECT_EQ(asDecoderError.location().line(), 3u);
    // A default-built Location stands for no position at all.
    EXPECT_FALSE(Location().isValid());
}

} // namespace
} // namespace vardune::json::decoder
