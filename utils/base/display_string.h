#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vardune {

// How a path appears in messages and console output, in the program's narrow text. Linux:
// its native form; paths are byte strings. Windows: UTF-8, with '\' as separator. Neither
// fails.
std::string displayString(const std::filesystem::path& path);

// The path that a narrow text (a command-line argument, a string of config.json) names.
// Linux: the bytes as they are. Windows: the text is UTF-8; throws std::system_error when
// it is not valid UTF-8.
std::filesystem::path pathFromNarrow(std::string_view text);

} // namespace vardune
