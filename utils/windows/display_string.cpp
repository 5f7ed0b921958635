/*
 * Converts paths between the wide form Windows keeps and the narrow code page used by this
 * process's file functions. Both directions measure with one call, size the string and fill it
 * with a second, and both raise std::system_error rather than return a text that lost characters.
 */
#include "utils/display_string.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <system_error>

namespace vardune {
namespace {

UINT fileCodePage()
{
    // A process can switch its file functions between the ANSI and OEM sets, so the choice is
    // asked for on each use, not stored.
    return ::AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

[[noreturn]] void throwConversionError(DWORD error)
{
    throw std::system_error(
        static_cast<int>(error), std::system_category(), "could not convert a path");
}

} // namespace

std::string displayString(const std::filesystem::path& path)
{
    const std::wstring& wide = path.native();
    std::string narrow;
    if (!wide.empty()) {
        if (wide.size() > INT_MAX) {
            throwConversionError(ERROR_INVALID_PARAMETER);
        }
        const int wideLength = static_cast<int>(wide.size());
        // No best-fit mapping: a path shown must be the path that was meant, or an error.
        BOOL lossy = FALSE;
        const int length = ::WideCharToMultiByte(fileCodePage(), WC_NO_BEST_FIT_CHARS, wide.data(),
            wideLength, nullptr, 0, nullptr, &lossy);
        if (length <= 0) {
            throwConversionError(::GetLastError());
        }
        if (lossy) {
            throwConversionError(ERROR_NO_UNICODE_TRANSLATION);
        }
        narrow.resize(static_cast<std::size_t>(length));
        ::WideCharToMultiByte(fileCodePage(), WC_NO_BEST_FIT_CHARS, wide.data(), wideLength,
            narrow.data(), length, nullptr, nullptr);
    }
    // Done on the narrow copy, so the caller's path keeps its own separators.
    std::replace(narrow.begin(), narrow.end(), '/', '\\');
    return narrow;
}

std::filesystem::path pathFromNarrow(std::string_view text)
{
    if (text.empty()) {
        return {};
    }
    if (text.size() > INT_MAX) {
        throwConversionError(ERROR_INVALID_PARAMETER);
    }
    const int narrowLength = static_cast<int>(text.size());
    // MB_ERR_INVALID_CHARS makes bytes that the code page does not define fail here with length 0,
    // before anything is allocated.
    const int length = ::MultiByteToWideChar(
        fileCodePage(), MB_ERR_INVALID_CHARS, text.data(), narrowLength, nullptr, 0);
    if (length <= 0) {
        throwConversionError(::GetLastError());
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(
        fileCodePage(), MB_ERR_INVALID_CHARS, text.data(), narrowLength, wide.data(), length);
    return std::filesystem::path(std::move(wide));
}

} // namespace vardune
