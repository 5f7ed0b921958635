#pragma once

#include <string>

namespace vardune::server {

// What one connection reports for server information.
struct ConnectionInfo {
    std::string clientName;
};

} // namespace vardune::server
