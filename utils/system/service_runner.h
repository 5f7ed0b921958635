#pragma once

#include "utils/codec/uuid.h"
#include "utils/system/event_log.h"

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

// Registers the event source, then decides whether the system's service manager started
// this process as a service. If not, returns nothing and the caller runs in the console. If
// so, runs `serviceMain`, which is to call serviceMainFunction, and returns the exit code
// that the server body gave it.
//
// Linux: a systemd notify-type service (NOTIFY_SOCKET is set); serviceMain gets the
// process's arguments. Windows: the service control manager, through
// StartServiceCtrlDispatcherW; serviceMain gets the service's start arguments (the first
// is the service name) and argc and argv are not used. The dispatcher fails at once
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) for a process started from a console, which is
// told apart first, as wine takes seconds to fail.
std::optional<int> tryRunAsService(std::string_view serviceName, ServiceMain serviceMain,
    const core::Uuid* eventProviderId, const EventDescriptor* errorEvent, ServiceOptions options,
    int argc, char** argv);

// Runs the server body as the service: from here on readiness and stopping are reported to
// the service manager. An exception escaping `mainFunction` is logged with `errorEvent` and
// gives exit code 1. Windows: reports start-pending with a wait hint for each step (the
// start timeout, or 30 s where it is 0), then stopped with the exit code (as the service's
// own code when it is not 0); a stop or shutdown control requests termination.
void serviceMainFunction(std::string_view serviceName, MainFunction mainFunction,
    const core::Uuid* eventProviderId, const EventDescriptor* errorEvent, ServiceOptions options,
    std::uint32_t argc, char** argv);

// Tells the service manager that the start goes on (Windows: SERVICE_START_PENDING with the
// next checkpoint, so that a slow step, a large key, is not taken for a hung start); call
// between the steps of the start. Does nothing on Linux, in the console, and once the
// service runs.
void notifyStarting() noexcept;

// Tells the service manager that the service runs (systemd: READY=1; Windows:
// SERVICE_RUNNING); call once the server listens. Does nothing in the console.
void notifyReady() noexcept;

// Tells the service manager that the service is stopping (systemd: STOPPING=1; Windows:
// SERVICE_STOP_PENDING), allowing it the stop timeout; the termination handler calls it on
// the first termination request. Does nothing in the console.
void notifyStopping() noexcept;

// Tells the service manager that a reload has begun (systemd: RELOADING=1 with
// MONOTONIC_USEC); notifyReady tells it the reload is over. Windows: nothing, the service
// stays running. Does nothing in the console.
void notifyReloading() noexcept;

// A line for the service manager to show beside the service's state (systemd: STATUS=,
// shown by systemctl status). Windows and the console: nothing.
void notifyStatus(std::string_view text) noexcept;

// True while serviceMainFunction runs the server body.
bool isRunningAsService() noexcept;

// Keeps a console window open where the system would close it with the program: on Windows,
// when the program was started from Explorer with a console of its own, it waits for Enter
// before the window goes, so that its last lines can be read. Linux has no such window, so
// this does nothing there; neither does it for a service or a redirected console.
void retainConsole() noexcept;

// What the system appends to a program's name to make its file name: ".exe" on Windows,
// nothing on Linux.
extern const std::string_view executableSuffix;

} // namespace vardune::service
