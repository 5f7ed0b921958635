#include "app/announce.h"

#include "utils/system/console.h"

#include <cstdio>
#include <utility>

namespace vardune::app {

void announce(const service::EventDescriptor& event, std::string_view text,
    std::vector<service::LogField> fields)
{
    // Levels 1 to 3 are critical, error and warning.
    service::writeConsoleLine(event.level <= 3 ? stderr : stdout, text);
    service::log(event, text, std::move(fields));
}

} // namespace vardune::app
