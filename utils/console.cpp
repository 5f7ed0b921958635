/*
 * Prints one line through C stdio and flushes it at once, unless the process runs as a service.
 */
#include "utils/console.h"

#include "utils/service_runner.h"

namespace vardune::service {

void writeConsoleLine(std::FILE* stream, std::string_view text) noexcept
{
    if (isRunningAsService()) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace vardune::service
