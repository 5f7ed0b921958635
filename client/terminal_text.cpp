#include "client/terminal_text.h"

#include "utils/base/format.h"
#include "utils/codec/utf8.h"

namespace vardune::client {
namespace {

// The bidirectional controls (Unicode's Bidi_Control): printed as they are, they reorder
// the text around them, so that one name can be made to look like another.
bool isBidiControl(char32_t value)
{
    return value == 0x061C || value == 0x200E || value == 0x200F
        || (value >= 0x202A && value <= 0x202E) || (value >= 0x2066 && value <= 0x2069);
}

bool isC1Control(char32_t value)
{
    return value >= 0x80 && value <= 0x9F;
}

} // namespace

std::string escapeControlCharacters(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        const auto codePoint = utf8::decode(text);
        if (!codePoint) {
            result += vformat("\\x{:02x}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        const char32_t value = codePoint->value;
        if (value == '\\')
            result += "\\\\";
        else if (value == '\n')
            result += "\\n";
        else if (value == '\t')
            result += "\\t";
        else if (value == '\r')
            result += "\\r";
        else if (value < 0x20 || value == 0x7F)
            result += vformat("\\x{:02x}", static_cast<unsigned>(value));
        else if (isC1Control(value) || isBidiControl(value))
            result += vformat("\\u{:04x}", static_cast<unsigned>(value));
        else
            result += text.substr(0, codePoint->length);
        text.remove_prefix(codePoint->length);
    }
    return result;
}

std::string jsonString(std::string_view text)
{
    std::string result = "\"";
    result.reserve(text.size() + 2);
    while (!text.empty()) {
        const auto codePoint = utf8::decode(text);
        if (!codePoint) {
            result += vformat("\\udc{:02x}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        const char32_t value = codePoint->value;
        if (value == '"')
            result += "\\\"";
        else if (value == '\\')
            result += "\\\\";
        else if (value == '\n')
            result += "\\n";
        else if (value == '\t')
            result += "\\t";
        else if (value == '\r')
            result += "\\r";
        else if (value == '\b')
            result += "\\b";
        else if (value == '\f')
            result += "\\f";
        else if (value < 0x20 || value == 0x7F || isC1Control(value) || isBidiControl(value))
            result += vformat("\\u{:04x}", static_cast<unsigned>(value));
        else
            result += text.substr(0, codePoint->length);
        text.remove_prefix(codePoint->length);
    }
    return result + '"';
}

} // namespace vardune::client
