/*
 * Runs the server body under systemd and sends its state changes over the notification socket.
 * tryRunAsService calls serviceMain, which is expected to call serviceMainFunction before it
 * returns; that leaves the exit code in a shared variable, which is then handed back. The messages
 * go through notify, which drops them unless the service body is running.
 */
#include "utils/system/service_runner.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

namespace vardune::service {
namespace {

std::atomic<bool> runningAsService {false};
std::atomic<std::uint64_t> stopTimeoutTicks {0};
int serviceExitCode = 0; // written and read on the main thread only

void notify(const std::string& state) noexcept
{
    if (runningAsService.load()) {
        // The 0 keeps NOTIFY_SOCKET in the environment, which later calls need.
        sd_notify(0, state.c_str());
    }
}

// Converts 100-ns ticks to microseconds: 300'000'000 ticks (30 s) give 30000000. The leading
// newline lets the result follow another assignment; zero ticks add nothing.
std::string extendTimeout(std::uint64_t ticks)
{
    return ticks == 0 ? std::string() : "\nEXTEND_TIMEOUT_USEC=" + std::to_string(ticks / 10);
}

} // namespace

std::optional<int> tryRunAsService(std::string_view serviceName, ServiceMain serviceMain,
    const core::Uuid* eventProviderId, const EventDescriptor* errorEvent,
    ServiceOptions /*options*/, int argc, char** argv)
{
    registerEventSource(serviceName, eventProviderId ? *eventProviderId : core::Uuid(),
        errorEvent ? *errorEvent : defaultFatalErrorEvent);
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
        return std::nullopt;
    }
    // Stays 0 if serviceMain returns without reaching serviceMainFunction.
    serviceExitCode = 0;
    serviceMain(static_cast<std::uint32_t>(argc), argv);
    return serviceExitCode;
}

void serviceMainFunction(std::string_view serviceName, MainFunction mainFunction,
    const core::Uuid* eventProviderId, const EventDescriptor* errorEvent, ServiceOptions options,
    std::uint32_t argc, char** argv)
{
    const EventDescriptor event = errorEvent ? *errorEvent : defaultFatalErrorEvent;
    registerEventSource(serviceName, eventProviderId ? *eventProviderId : core::Uuid(), event);
    // Both values are set before the server body runs, so the threads it starts find the mode and
    // the stop timeout in place.
    stopTimeoutTicks = options.stopTimeout;
    runningAsService = true;
    if (options.startTimeout != 0) {
        // Sent alone, the message must lose its leading newline. The test for zero matters here:
        // substr(1) on an empty string would throw.
        notify(extendTimeout(options.startTimeout).substr(1));
    }
    try {
        serviceExitCode = mainFunction(static_cast<int>(argc), argv);
    } catch (const std::exception& error) {
        log(event, error.what());
        serviceExitCode = 1;
    }
    // From here on notifications are dropped and console lines are written again.
    runningAsService = false;
}

void notifyStarting() noexcept
{
}

void notifyReady() noexcept
{
    try {
        notify("READY=1");
    } catch (...) {
    }
}

void notifyStopping() noexcept
{
    try {
        // With a stop timeout of 50'000'000 ticks this sends STOPPING=1 and
        // EXTEND_TIMEOUT_USEC=5000000 in one message.
        notify("STOPPING=1" + extendTimeout(stopTimeoutTicks.load()));
    } catch (...) {
    }
}

void notifyReloading() noexcept
{
    try {
        // systemd matches the reload to this message by the time stamp it carries.
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // 12 s and 345'678'000 ns give 12345678. systemd expects READY=1 once the reload is over.
        const auto microseconds = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000
            + static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
        notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(microseconds));
    } catch (...) {
    }
}

void notifyStatus(std::string_view text) noexcept
{
    try {
        // Newlines separate assignments in the message, so the text has to be a single line.
        notify("STATUS=" + std::string(text));
    } catch (...) {
    }
}

bool isRunningAsService() noexcept
{
    return runningAsService.load();
}

void retainConsole() noexcept
{
}

const std::string_view executableSuffix;

} // namespace vardune::service
