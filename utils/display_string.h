#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vardune {

// How a path appears in messages and console output. Linux: its native form; paths are
// byte strings, so this cannot fail. Windows: its narrow form in the code page of the file
// functions (ANSI, or OEM where they are switched to it), with '\' as separator; throws
// std::system_error when the path holds characters that the code page cannot show.
std::string displayString(const std::filesystem::path& path);

// The path that a narrow text (a command-line argument) names, converted as above. Throws
// std::system_error when the text cannot be converted.
std::filesystem::path pathFromNarrow(std::string_view text);

} // namespace vardune
