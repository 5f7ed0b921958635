#include "app/server_main.h"

#include "app/application.h"
#include "app/command_line.h"
#include "app/events.h"
#include "utils/system/console.h"
#include "utils/system/event_log.h"
#include "utils/system/service_runner.h"
#include "utils/system/terminate_handler.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace vardune::app {
namespace {

void writeError(const char* prefix, const char* text)
{
    service::writeConsoleLine(stderr, std::string(prefix) + text);
}

} // namespace

int serverMain(int argc, char** argv)
{
    const service::TerminateHandler terminateHandler(
        service::TerminateHandler::ConstructorOptions {});
    // Set for a configuration check: the operator's own question at the console, whose
    // answers stay out of the system's log.
    std::optional<service::ScopedLogSink> unlogged;
    try {
        const CommandLine commandLine = parseCommandLine(argc, argv);
        if (commandLine.exitRequested) {
            return 0;
        }
        if (commandLine.checkConfig) {
            unlogged.emplace([](const service::LogEntry&) {});
            Application application(commandLine);
            application.checkConfiguration();
            service::retainConsole();
            return 0;
        }
        Application application(commandLine);
        application.start();
        application.run();
        return 0;
    } catch (const CommandLineError& error) {
        writeError("COMMAND LINE ERROR: ", error.what());
        service::log(commandLineErrorEvent, error.what());
        service::retainConsole();
        return 1;
    } catch (const std::exception& error) {
        writeError("FATAL ERROR: ", error.what());
        service::logFatalError(error);
        service::retainConsole();
        return 1;
    }
}

} // namespace vardune::app
