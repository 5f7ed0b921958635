#pragma once

#include <string_view>

namespace vardune::test {

// The usage text as an operator must see it, written out line by line apart from the
// program's own copy so that a change to either shows.
#ifdef _WIN32
#define CORVANE_TEST_PROGRAM_FILE "CorvaneServer.exe"
#else
#define CORVANE_TEST_PROGRAM_FILE "CorvaneServer"
#endif

inline constexpr std::string_view expectedUsage
    = "Usage: " CORVANE_TEST_PROGRAM_FILE " [options]\n"
      "\n"
      "Options:\n"
      "  -Help, /?          Show this help and exit.\n"
      "  -Version           Print version information and exit.\n"
      "  -ConfigDir <path>  Look for the configuration file in the directory <path> before the "
      "default locations. This option can be specified multiple times.\n"
      "                     These directories are not searched for the configuration file if an "
      "explicit\n"
      "                     path has been specified using -Config.\n"
      "  -Config <path>     Load configuration from <path>.\n"
      "  -CheckConfig       Check the configuration as a start would, show what the server\n"
      "                     would use, and exit without starting it.\n";

inline constexpr std::string_view expectedVersionLine = "Corvane server version 1.0\n";

} // namespace vardune::test
