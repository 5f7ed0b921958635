/*
 * Converts paths between the system's UTF-16 and the program's UTF-8, leniently for display but
 * strictly for text that names a path.
 */
#include "utils/base/display_string.h"

#include "utils/base/windows/text.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <system_error>

namespace vardune {

std::string displayString(const std::filesystem::path& path)
{
    std::string narrow = windows::narrowFromWide(path.native());
    // Works on bytes because UTF-8 never uses the value of '/' inside a longer sequence.
    std::replace(narrow.begin(), narrow.end(), '/', '\\');
    return narrow;
}

std::filesystem::path pathFromNarrow(std::string_view text)
{
    // MultiByteToWideChar treats a length of zero as an error, so empty text returns early.
    if (text.empty()) {
        return {};
    }
    // Strict: a path must be the one that was meant, not one with replacement characters.
    const auto fail = [](DWORD error) {
        throw std::system_error(
            static_cast<int>(error), std::system_category(), "could not convert a path");
    };
    if (text.size() > INT_MAX) {
        fail(ERROR_INVALID_PARAMETER);
    }
    const int narrowLength = static_cast<int>(text.size());
    // The first call validates and only measures, in UTF-16 units; no terminator is counted
    // because the input length is given.
    const int length = ::MultiByteToWideChar(
        CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), narrowLength, nullptr, 0);
    if (length <= 0) {
        fail(::GetLastError());
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(
        CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), narrowLength, wide.data(), length);
    return std::filesystem::path(std::move(wide));
}

} // namespace vardune
