#pragma once

#include "utils/event_log.h"
#include "utils/uuid.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vardune::service {

// How long the service manager should allow for starting and for stopping, in 100-ns
// ticks; 0 keeps its own timeout.
struct ServiceOptions {
    std::uint64_t startTimeout = 0;
    std::uint64_t stopTimeout = 0;
};

using ServiceMain = void (*)(std::uint32_t argc, char** argv);
using MainFunction = int (*)(int argc, char** argv);

// Registers the event source, then decides whether systemd started this process as a
// notify-type service (NOTIFY_SOCKET is set). If not, returns nothing and the caller runs
// in the console. If so, calls `serviceMain` with the process's arguments, which is to
// call serviceMainFunction; returns the exit code that the server body gave it.
std::optional<int> tryRunAsSystemdService(std::string_view serviceName, ServiceMain serviceMain,
    const core::Uuid* eventProviderId, const EventDescriptor* errorEvent, ServiceOptions options,
    int argc, char** argv);

// Runs the server body as the service: from here on readiness and stopping are reported
// to systemd. An exception escaping `mainFunction` is logged with `errorEvent` and gives
// exit code 1.
void serviceMainFunction(std::string_view serviceName, MainFunction mainFunction,
    const core::Uuid* eventProviderId, const EventDescriptor* errorEvent, ServiceOptions options,
    std::uint32_t argc, char** argv);

// Tells systemd the service is ready (READY=1); call once the server listens. Does
// nothing in the console.
void notifyReady() noexcept;

// Tells systemd the service is stopping (STOPPING=1); the termination handler calls it on
// the first termination request. Does nothing in the console.
void notifyStopping() noexcept;

// Keeps a console window open where the platform closes it with the program; Linux has
// no such window, so this does nothing.
inline void retainConsole() noexcept
{
}

} // namespace vardune::service
