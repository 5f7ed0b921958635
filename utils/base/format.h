#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace vardune {

// The program's "{}" formatting, checked at compile time.
template <class... Args> std::string vformat(fmt::format_string<Args...> format, Args&&... args)
{
    return fmt::format(format, std::forward<Args>(args)...);
}

} // namespace vardune
