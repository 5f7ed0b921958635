/*
 * Passes path bytes through unchanged both ways, so names in any encoding survive.
 */
#include "utils/base/display_string.h"

namespace vardune {

std::string displayString(const std::filesystem::path& path)
{
    return path.native();
}

std::filesystem::path pathFromNarrow(std::string_view text)
{
    return std::filesystem::path(text);
}

} // namespace vardune
