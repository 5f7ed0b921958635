#pragma once

#include <string>
#include <string_view>

namespace vardune::text {

// `text` as it can be shown on a terminal without driving it: a backslash is doubled, line
// feed, tab and carriage return become \n, \t and \r, the other C0 controls and DEL \xNN,
// the C1 controls (U+0080 to U+009F) and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) \uNNNN, and each byte that is not part of
// well-formed UTF-8 \xNN. Everything else stays as it is.
std::string escapeControlCharacters(std::string_view text);

// `text` as a JSON string literal, quotes included. The quote and the backslash are escaped,
// the C0 controls too (as \n, \t, \r, \b, \f or \u00NN), and, so that the literal is as
// safe on a terminal as escapeControlCharacters makes text, DEL, the C1 controls and the
// bidirectional controls as \uNNNN. Each byte that is not part of well-formed UTF-8 becomes
// \udcNN (NN the byte): a lone surrogate, which a decoder that escapes surrogates (such as
// Python's "surrogateescape") turns back into that byte.
std::string jsonString(std::string_view text);

} // namespace vardune::text
