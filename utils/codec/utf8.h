#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vardune::utf8 {

// One code point and the length of its encoding.
struct CodePoint {
    char32_t value;
    std::size_t length;
};

// The code point whose well-formed encoding (RFC 3629) starts `text`. Nothing when `text` is
// empty or starts with a continuation byte, an overlong form, a surrogate (U+D800 to
// U+DFFF), a value above U+10FFFF or a truncated sequence.
std::optional<CodePoint> decode(std::string_view text) noexcept;

// The length of the longest prefix of `text` that is well-formed UTF-8; the offset of the
// first byte that does not start a well-formed sequence.
std::size_t validPrefixLength(std::string_view text) noexcept;

inline bool isValid(std::string_view text) noexcept
{
    return validPrefixLength(text) == text.size();
}

} // namespace vardune::utf8
