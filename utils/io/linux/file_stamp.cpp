/*
 * Takes a file's identity, size and modification time from a single stat call.
 */
#include "utils/io/file_stamp.h"

#include <sys/stat.h>

namespace vardune::io {

FileStamp fileStamp(const std::filesystem::path& path) noexcept
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    // The time becomes one nanosecond count: 2 s and 5 ns give 2'000'000'005.
    return {.exists = true,
        .device = static_cast<std::uint64_t>(status.st_dev),
        .file = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::uint64_t>(status.st_size),
        .modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000
            + status.st_mtim.tv_nsec};
}

} // namespace vardune::io
