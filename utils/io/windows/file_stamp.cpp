#include "utils/io/file_stamp.h"

#include "utils/base/windows/handle.h"

#include <windows.h>

namespace vardune::io {

FileStamp fileStamp(const std::filesystem::path& path) noexcept
{
    // Opening follows symbolic links; no access beyond the attributes is asked, so a file
    // that another process holds open for writing can still be examined.
    const windows::Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION information {};
    if (!file || !::GetFileInformationByHandle(file.get(), &information)) {
        return {};
    }
    auto join
        = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
    return {.exists = true,
        .device = information.dwVolumeSerialNumber,
        .file = join(information.nFileIndexHigh, information.nFileIndexLow),
        .size = join(information.nFileSizeHigh, information.nFileSizeLow),
        .modified = static_cast<std::int64_t>(join(information.ftLastWriteTime.dwHighDateTime,
            information.ftLastWriteTime.dwLowDateTime))};
}

} // namespace vardune::io
