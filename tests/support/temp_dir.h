#pragma once

#include <filesystem>
#include <string_view>

namespace vardune::test {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const
    {
        return path_ / relative;
    }

    // Writes a file (creating its parent directories) and returns its full path.
    std::filesystem::path write(
        const std::filesystem::path& relative, std::string_view content) const;
    // Creates a directory with its parents and returns its full path.
    std::filesystem::path makeDirectory(const std::filesystem::path& relative) const;

private:
    std::filesystem::path path_;
};

} // namespace vardune::test
