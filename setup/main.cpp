#include "setup/config_directory_setup.h"
#include "setup/sample_config.h"
#include "utils/system/console.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage = R"(Usage: corvane-config-setup <directory>

Makes <directory> the base of the CorvaneServer configuration, as both installers do with
"%ProgramData%\Corvane Server": its own directory, owned by the Administrators, with
Config\config.json (the sample where none is), Config\certs\ and Config\private\, which
only SYSTEM and the Administrators may change. What another account could have put there
or could change is moved aside into "<directory>.moved-<time>", and each entry so moved is
named; what another program holds open is moved when Windows next starts, and the run
fails until then. Run it as an administrator.

Exit status: 0 on success, 1 on any error.
)";

} // namespace

// The arguments in UTF-16, as the system holds them.
int wmain(int argc, wchar_t** argv)
{
    using vardune::io::writeConsole;
    if (argc != 2 || !std::filesystem::path(argv[1]).is_absolute()) {
        writeConsole(stderr, std::string(usage));
        return 1;
    }
    try {
        vardune::setup::ConfigDirectorySetup setup(argv[1], L"CorvaneServer",
            vardune::setup::sampleConfig,
            [](const std::string& line) { writeConsole(stdout, line + "\n"); });
        setup.run();
    } catch (const std::exception& error) {
        writeConsole(stderr, std::string("corvane-config-setup: ") + error.what() + "\n");
        return 1;
    }
    return 0;
}
