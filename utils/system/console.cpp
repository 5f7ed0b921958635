/*
 * Checks the service mode on each call, so lines written before or after the service body still
 * appear.
 */
#include "utils/system/console.h"

#include "utils/system/service_runner.h"

#include <string>

namespace vardune::service {

void writeConsoleLine(std::FILE* stream, std::string_view text) noexcept
{
    if (isRunningAsService()) {
        return;
    }
    try {
        io::writeConsole(stream, std::string(text) + "\n");
    } catch (...) {
    }
}

} // namespace vardune::service
