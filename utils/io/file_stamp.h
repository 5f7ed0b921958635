#pragma once

#include <cstdint>
#include <filesystem>

namespace vardune::io {

// What tells one state of a file from another without reading it: which file it is, its
// size and its modification time. Symbolic links are followed, so a file replaced by
// renaming, or a link moved to another target, shows as a different file.
struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0; // Windows: the volume serial number
    std::uint64_t file = 0; // the inode; Windows: the file index
    std::uint64_t size = 0;
    std::int64_t modified = 0; // nanoseconds; Windows: 100-ns units

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The file's stamp now; one that does not exist or cannot be examined is `exists` false.
FileStamp fileStamp(const std::filesystem::path& path) noexcept;

} // namespace vardune::io
