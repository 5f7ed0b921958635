#include "utils/codec/terminal_text.h"

#include "utils/base/format.h"
#include "utils/codec/utf8.h"

#include <optional>
#include <string>

namespace vardune::text {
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

// `text` with each byte that is not part of well-formed UTF-8 replaced by `malformed(byte)`
// and each character for which `escape` gives a replacement replaced by it.
template <class Malformed, class Escape>
std::string replaceCharacters(std::string_view text, Malformed malformed, Escape escape)
{
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        const auto codePoint = utf8::decode(text);
        if (!codePoint) {
            result += malformed(static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        if (const std::optional<std::string> replacement = escape(codePoint->value))
            result += *replacement;
        else
            result += text.substr(0, codePoint->length);
        text.remove_prefix(codePoint->length);
    }
    return result;
}

} // namespace

std::string escapeControlCharacters(std::string_view text)
{
    return replaceCharacters(
        text, [](unsigned char byte) { return vformat("\\x{:02x}", byte); },
        [](char32_t value) -> std::optional<std::string> {
            if (value == '\\')
                return "\\\\";
            if (value == '\n')
                return "\\n";
            if (value == '\t')
                return "\\t";
            if (value == '\r')
                return "\\r";
            if (value < 0x20 || value == 0x7F)
                return vformat("\\x{:02x}", static_cast<unsigned>(value));
            if (isC1Control(value) || isBidiControl(value))
                return vformat("\\u{:04x}", static_cast<unsigned>(value));
            return std::nullopt;
        });
}

std::string jsonString(std::string_view text)
{
    return '"'
        + replaceCharacters(
            text, [](unsigned char byte) { return vformat("\\udc{:02x}", byte); },
            [](char32_t value) -> std::optional<std::string> {
                switch (value) {
                case '"':
                    return "\\\"";
                case '\\':
                    return "\\\\";
                case '\n':
                    return "\\n";
                case '\t':
                    return "\\t";
                case '\r':
                    return "\\r";
                case '\b':
                    return "\\b";
                case '\f':
                    return "\\f";
                default:
                    break;
                }
                if (value < 0x20 || value == 0x7F || isC1Control(value) || isBidiControl(value))
                    return vformat("\\u{:04x}", static_cast<unsigned>(value));
                return std::nullopt;
            })
        + '"';
}

} // namespace vardune::text
