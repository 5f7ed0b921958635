/*
 * Decodes UTF-8 one sequence at a time from the front of a text, and measures how much of a text
 * is well formed by repeating that step. The scan hands the decoder whatever text remains and
 * advances by the length it reports. Both therefore share one definition of well-formedness, and
 * neither keeps state between calls.
 */
#include "utils/codec/utf8.h"

namespace vardune::utf8 {

std::optional<CodePoint> decode(std::string_view text) noexcept
{
    if (text.empty())
        return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(0);
    if (lead < 0x80)
        return CodePoint {lead, 1};

    // The lead byte gives the length and the range the second byte must lie in; that range
    // is what excludes overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return std::nullopt;
    }
    // Checked before the loop so that byte(i) cannot read past the end of the view.
    if (text.size() < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    return CodePoint {value, length};
}

std::size_t validPrefixLength(std::string_view text) noexcept
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto codePoint = decode(text.substr(offset));
        if (!codePoint)
            break;
        offset += codePoint->length;
    }
    return offset;
}

} // namespace vardune::utf8
