/*
 * Hands the bytes to stdio and flushes, ignoring both results.
 */
#include "utils/system/console.h"

namespace vardune::io {

void writeConsole(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace vardune::io
