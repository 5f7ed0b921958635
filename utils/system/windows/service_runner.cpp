#include "utils/system/service_runner.h"

#include "utils/base/windows/handle.h"
#include "utils/base/windows/text.h"
#include "utils/system/console.h"
#include "utils/system/terminate_handler.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vardune::service {
namespace {

std::atomic<bool> runningAsService {false};
std::atomic<std::uint64_t> stopTimeoutTicks {0};
int serviceExitCode = 0; // written by the service's main thread, read after the dispatcher
ServiceMain dispatchedMain = nullptr; // set before the dispatcher starts

// The status as last reported; the control handler, the server's threads and the service's
// main thread all report.
struct Status {
    std::mutex mutex;
    SERVICE_STATUS_HANDLE handle = nullptr; // guarded by mutex
    SERVICE_STATUS status {}; // guarded by mutex
};

Status& serviceStatus()
{
    static Status status;
    return status;
}

// Wait hints are in milliseconds, the options in 100-ns ticks.
DWORD milliseconds(std::uint64_t ticks)
{
    return static_cast<DWORD>(std::min<std::uint64_t>(ticks / 10'000, INFINITE - 1));
}

// How long one step of the start may take before the manager counts the start as hung,
// when the options leave it open: reading the configuration, or loading a large key.
constexpr DWORD defaultStartWaitHint = 30'000;
DWORD startWaitHint = defaultStartWaitHint; // set before the server body runs

// Reports `state`; with `onlyFrom`, only while that is still the state reported last.
void report(DWORD state, DWORD waitHint = 0, int exitCode = 0,
    std::optional<DWORD> onlyFrom = std::nullopt) noexcept
{
    auto& current = serviceStatus();
    const std::lock_guard lock(current.mutex);
    if (current.handle == nullptr || (onlyFrom && current.status.dwCurrentState != *onlyFrom)) {
        return;
    }
    auto& status = current.status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // Each pending state counts its own checkpoints, from 1.
    const bool samePending = pending && status.dwCurrentState == state;
    status.dwCheckPoint = samePending ? status.dwCheckPoint + 1 : pending ? 1 : 0;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING
        ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
        : 0;
    status.dwWaitHint = pending ? waitHint : 0;
    status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
    ::SetServiceStatus(current.handle, &status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // The termination handler reports stop-pending with the first request.
        TerminateHandler::terminate();
        return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
        TerminateHandler::requestReload();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI dispatchedServiceMain(DWORD argc, LPWSTR* argv)
{
    // The server body takes the program's narrow texts, UTF-8.
    windows::NarrowArguments arguments(argc, argv);
    dispatchedMain(static_cast<std::uint32_t>(arguments.count()), arguments.vector());
}

// The service control manager starts services as children of services.exe; any other
// parent means the console. Asking the dispatcher instead would cost seconds under wine.
bool startedByServiceManager()
{
    const windows::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return false;
    }
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32W entry {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == parent) {
            return ::lstrcmpiW(entry.szExeFile, L"services.exe") == 0;
        }
    }
    return false;
}

} // namespace

const std::string_view executableSuffix = ".exe";

std::optional<int> tryRunAsService(std::string_view serviceName, ServiceMain serviceMain,
    const core::Uuid* eventProviderId, const EventDescriptor* errorEvent,
    ServiceOptions /*options*/, int /*argc*/, char** /*argv*/)
{
    registerEventSource(serviceName, eventProviderId ? *eventProviderId : core::Uuid(),
        errorEvent ? *errorEvent : defaultFatalErrorEvent);
    // The console texts are the program's own bytes, on every path: no carriage return is
    // added before each newline.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (!startedByServiceManager()) {
        return std::nullopt;
    }
    std::wstring name = windows::wideFromNarrow(serviceName);
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), dispatchedServiceMain}, {nullptr, nullptr}};
    dispatchedMain = serviceMain;
    serviceExitCode = 0;
    if (!::StartServiceCtrlDispatcherW(table)) {
        return std::nullopt;
    }
    return serviceExitCode;
}

void serviceMainFunction(std::string_view serviceName, MainFunction mainFunction,
    const core::Uuid* eventProviderId, const EventDescriptor* errorEvent, ServiceOptions options,
    std::uint32_t argc, char** argv)
{
    const EventDescriptor event = errorEvent ? *errorEvent : defaultFatalErrorEvent;
    registerEventSource(serviceName, eventProviderId ? *eventProviderId : core::Uuid(), event);
    const std::wstring name = windows::wideFromNarrow(serviceName);
    const SERVICE_STATUS_HANDLE handle
        = ::RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, nullptr);
    if (handle == nullptr) {
        log(event, "The service could not register its control handler.");
        serviceExitCode = 1;
        return;
    }
    {
        auto& current = serviceStatus();
        const std::lock_guard lock(current.mutex);
        current.handle = handle;
        current.status = {};
    }
    stopTimeoutTicks = options.stopTimeout;
    runningAsService = true;
    startWaitHint
        = options.startTimeout == 0 ? defaultStartWaitHint : milliseconds(options.startTimeout);
    report(SERVICE_START_PENDING, startWaitHint);
    try {
        serviceExitCode = mainFunction(static_cast<int>(argc), argv);
    } catch (const std::exception& error) {
        log(event, error.what());
        serviceExitCode = 1;
    }
    runningAsService = false;
    report(SERVICE_STOPPED, 0, serviceExitCode);
    // After SERVICE_STOPPED the manager may end the process at any moment.
    const std::lock_guard lock(serviceStatus().mutex);
    serviceStatus().handle = nullptr;
}

void notifyStarting() noexcept
{
    if (runningAsService.load()) {
        report(SERVICE_START_PENDING, startWaitHint, 0, SERVICE_START_PENDING);
    }
}

void notifyReady() noexcept
{
    if (runningAsService.load()) {
        report(SERVICE_RUNNING);
    }
}

void notifyStopping() noexcept
{
    if (runningAsService.load()) {
        report(SERVICE_STOP_PENDING, milliseconds(stopTimeoutTicks.load()));
    }
}

// The service stays SERVICE_RUNNING through a reload: it goes on serving meanwhile.
void notifyReloading() noexcept
{
}

void notifyStatus(std::string_view) noexcept
{
}

bool isRunningAsService() noexcept
{
    return runningAsService.load();
}

// A console that only this process uses was made for it (a start from Explorer) and closes
// when it ends; a user started it to read something, so it waits for Enter first.
void retainConsole() noexcept
{
    if (runningAsService.load()) {
        return;
    }
    DWORD processes[2] = {};
    DWORD mode = 0;
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (::GetConsoleProcessList(processes, 2) != 1 || !::GetConsoleMode(input, &mode)) {
        return;
    }
    io::writeConsole(stdout, "Press Enter to close this window.\n");
    ::FlushConsoleInputBuffer(input);
    std::getchar();
}

} // namespace vardune::service
