/*
 * Opens an existing file for reading and reads it piece by piece through Win32. The path is kept
 * so that a failure in either step can name the file beside the system's error code.
 */
#include "utils/io/file.h"

#include "utils/base/display_string.h"
#include "utils/base/format.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace vardune::io {
namespace {

std::string describe(const char* what, const std::filesystem::path& path)
{
    return vformat("{} \"{}\"", what, displayString(path));
}

} // namespace

File::File(const std::filesystem::path& path, AccessMode /*mode: read is the only one*/)
    : path_(path)
    , fd_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
{
    if (!fd_) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
            describe("could not open file", path_));
    }
}

std::size_t File::read(std::span<std::byte> buffer)
{
    DWORD count = 0;
    // ReadFile counts in 32 bits, so one call asks for at most 1 GiB: with a 3 GiB buffer the
    // count is at most 1073741824, and the caller reads again for the rest.
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1U << 30));
    if (!::ReadFile(fd_.get(), buffer.data(), wanted, &count, nullptr)) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
            describe("could not read file", path_));
    }
    return count;
}

} // namespace vardune::io
