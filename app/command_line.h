#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::app {

// What the command line says about where the configuration is. Owned by the server body;
// the application keeps a reference to it, so it must outlive the application.
struct CommandLine {
    std::vector<std::filesystem::path> configDirectories; // -ConfigDir, in order given
    std::optional<std::filesystem::path> configFile; // -Config
    // -CheckConfig: set up the configuration as a start would, report it and end, without
    // the instance lock and without listening.
    bool checkConfig = false;
    bool exitRequested = false; // usage or version printed: end with exit code 0
};

// A bad command line; what() is the message, a blank line and the usage text.
class CommandLineError : public std::runtime_error {
public:
    explicit CommandLineError(const std::string& text)
        : std::runtime_error(text)
    {
    }
};

extern const std::string usageText; // "Usage: CorvaneServer.exe [options]" on Windows
extern const std::string_view versionText;

// Parses the arguments; argv[0] is never looked at. -Help, /? and -Version print their
// text to standard output and return at once with exitRequested set, whatever follows.
// Throws CommandLineError.
CommandLine parseCommandLine(int argc, const char* const* argv);

// If argv[index] is exactly `name`, advances index and returns the argument there (an
// empty text if there is none). Otherwise returns nothing and leaves index alone.
std::optional<std::string> matchValueOption(
    int argc, const char* const* argv, int& index, std::string_view name);

[[noreturn]] void throwCommandLineError(std::string_view message);

} // namespace vardune::app
