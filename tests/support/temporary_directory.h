#pragma once

#include <filesystem>

namespace vardune::test {

// A fresh, empty directory under the temporary directory, removed with all it holds when
// the object is destroyed. Throws std::system_error if it cannot be made.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace vardune::test
