#pragma once

#include "utils/system/event_log.h"

#include <string_view>
#include <vector>

namespace vardune::app {

// An event as the operator sees it: in the console a line (information on standard output,
// warnings and errors on standard error) and an entry in the system's log. A service has no
// console: it writes the entry only, so that the journal holds each event once.
void announce(const service::EventDescriptor& event, std::string_view text,
    std::vector<service::LogField> fields = {});

} // namespace vardune::app
