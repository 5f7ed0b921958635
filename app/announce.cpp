#include "app/announce.h"

#include "utils/service_runner.h"

#include <cstdio>
#include <string>
#include <utility>

namespace vardune::app {

void announce(const service::EventDescriptor& event, std::string_view text,
    std::vector<service::LogField> fields)
{
    if (!service::isRunningAsService()) {
        // Levels 1 to 3 are critical, error and warning.
        FILE* stream = event.level <= 3 ? stderr : stdout;
        const std::string line = std::string(text) + "\n";
        std::fputs(line.c_str(), stream);
        std::fflush(stream);
    }
    service::log(event, text, std::move(fields));
}

} // namespace vardune::app
