/*
 * Converts with two system calls each way, one to measure and one to fill, and builds argument
 * vectors from the results.
 */
#include "utils/base/windows/text.h"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace vardune::windows {
namespace {

// The system calls take int lengths, so text beyond INT_MAX units is cut there.
int clampedLength(std::size_t size)
{
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

} // namespace

std::wstring wideFromNarrow(std::string_view text)
{
    const int narrowLength = clampedLength(text.size());
    if (narrowLength == 0) {
        return {};
    }
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), narrowLength, nullptr, 0);
    // A failed measurement gives zero and thus an empty result.
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), narrowLength, wide.data(), length);
    return wide;
}

std::string narrowFromWide(std::wstring_view text)
{
    const int wideLength = clampedLength(text.size());
    if (wideLength == 0) {
        return {};
    }
    const int length
        = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(
        CP_UTF8, 0, text.data(), wideLength, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

NarrowArguments::NarrowArguments(unsigned long count, wchar_t** arguments)
{
    for (unsigned long index = 0; index < count; ++index) {
        texts_.push_back(narrowFromWide(arguments[index]));
    }
    // A separate loop, because growing texts_ can move its strings, and short ones keep their
    // characters inside the object; pointers taken earlier would dangle.
    for (auto& text : texts_) {
        pointers_.push_back(text.data());
    }
    // The closing null pointer follows the argv convention and is not part of count().
    pointers_.push_back(nullptr);
}

} // namespace vardune::windows
