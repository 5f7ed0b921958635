#pragma once

#include <string>
#include <string_view>

namespace vardune::windows {

// The program's narrow texts (messages, names, arguments) are in the ANSI code page; the
// wide calls want UTF-16. Characters that do not convert become replacement characters.
std::wstring wideFromNarrow(std::string_view text);

} // namespace vardune::windows
