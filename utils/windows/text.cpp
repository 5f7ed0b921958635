/*
 * Converts ANSI text to UTF-16 in two passes, the first measuring and the second filling the
 * string.
 */
#include "utils/windows/text.h"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace vardune::windows {

std::wstring wideFromNarrow(std::string_view text)
{
    const int narrowLength = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
    // MultiByteToWideChar treats a zero length as an error, so empty text returns here.
    if (narrowLength == 0) {
        return {};
    }
    const int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), narrowLength, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), narrowLength, wide.data(), length);
    return wide;
}

} // namespace vardune::windows
