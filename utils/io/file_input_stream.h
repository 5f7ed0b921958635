#pragma once

#include "utils/base/character_input_stream.h"
#include "utils/io/file.h"

#include <filesystem>

namespace vardune::io {

// The characters of a file, read on demand. Opening and reading errors are std::system_error
// naming the file and the system's reason.
class FileInputStream final : public CharacterInputStream {
public:
    explicit FileInputStream(const std::filesystem::path& path);

    std::size_t read(std::span<char> buffer) override;

    void close() noexcept { file_.close(); }

    const std::filesystem::path& path() const noexcept { return file_.path(); }

private:
    File file_;
};

} // namespace vardune::io
