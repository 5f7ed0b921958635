#include "app/command_line.h"

#include "utils/base/display_string.h"
#include "utils/base/format.h"
#include "utils/system/console.h"
#include "utils/system/service_runner.h"

#include <cstdio>

namespace vardune::app {

const std::string usageText = "Usage: CorvaneServer" + std::string(service::executableSuffix)
    + " [options]\n"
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

const std::string_view versionText = "Corvane server version 1.0\n";

namespace {

void writeToStandardOutput(std::string_view text)
{
    io::writeConsole(stdout, text);
}

} // namespace

std::optional<std::string> matchValueOption(
    int argc, const char* const* argv, int& index, std::string_view name)
{
    if (argv[index] != name) {
        return std::nullopt;
    }
    // Moves on even if the option is the last argument: for "-Config" at index 1 with argc 2,
    // index becomes 2 and an empty text comes back, which the callers refuse. The value is taken
    // as it stands, so "-Config -Help" names a file "-Help".
    ++index;
    return index < argc ? std::string(argv[index]) : std::string();
}

void throwCommandLineError(std::string_view message)
{
    throw CommandLineError(vformat("{}\n\n{}", message, usageText));
}

CommandLine parseCommandLine(int argc, const char* const* argv)
{
    CommandLine commandLine;
    for (int index = 1; index < argc; ++index) {
        if (auto value = matchValueOption(argc, argv, index, "-Config")) {
            if (commandLine.configFile) {
                throwCommandLineError("duplicate config file option");
            }
            if (value->empty()) {
                throwCommandLineError("empty string specified for config file");
            }
            commandLine.configFile = pathFromNarrow(*value);
            continue;
        }
        if (auto value = matchValueOption(argc, argv, index, "-ConfigDir")) {
            if (value->empty()) {
                throwCommandLineError("empty string specified as config directory");
            }
            commandLine.configDirectories.push_back(pathFromNarrow(*value));
            continue;
        }
        const std::string_view argument = argv[index];
        if (argument == "-CheckConfig") {
            commandLine.checkConfig = true;
            continue;
        }
        if (argument == "-Help" || argument == "/?") {
            writeToStandardOutput(vformat("{}\n", usageText));
            service::retainConsole();
            commandLine.exitRequested = true;
            return commandLine;
        }
        if (argument == "-Version") {
            writeToStandardOutput(versionText);
            service::retainConsole();
            commandLine.exitRequested = true;
            return commandLine;
        }
        if (!argument.empty() && (argument.front() == '-' || argument.front() == '/')) {
            throwCommandLineError(vformat("unknown option '{}'", argument));
        }
        throwCommandLineError(vformat("unknown argument '{}'", argument));
    }
    return commandLine;
}

} // namespace vardune::app
