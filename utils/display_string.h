#pragma once

#include <filesystem>
#include <string>

namespace vardune {

// How a path appears in messages and console output: its native form. Paths are byte
// strings here, so this cannot fail.
inline std::string displayString(const std::filesystem::path& path)
{
    return path.native();
}

} // namespace vardune
