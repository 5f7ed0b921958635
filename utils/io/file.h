#pragma once

#include "utils/base/native_handle.h"

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

namespace vardune::io {

// An open file. Errors are std::system_error naming the file and the system's reason.
class File {
public:
    enum class AccessMode { read };

    File(const std::filesystem::path& path, AccessMode mode);

    // Everything from the current position to the end of the file.
    std::vector<std::byte> readAll();

    // Up to buffer.size() bytes; 0 only at the end of the file.
    std::size_t read(std::span<std::byte> buffer);

    void close() noexcept { fd_.reset(); }

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    UniqueHandle fd_;
};

} // namespace vardune::io
