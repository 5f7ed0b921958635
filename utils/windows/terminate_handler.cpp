#include "utils/terminate_handler.h"

#include "utils/service_runner.h"
#include "utils/windows/handle.h"

#include <windows.h>

#include <atomic>
#include <system_error>

namespace vardune::service {
namespace {

std::atomic<bool> ignoreHangup {false};

// Set once the handler is gone: until then a close, logoff or shutdown event holds on, as
// the system ends the process when the handler returns. Never closed: a handler thread may
// still be waiting on it when the process ends.
HANDLE shutDown()
{
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        TerminateHandler::terminate();
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        // A service outlives the sessions of the users who log off.
        if (isRunningAsService()) {
            return FALSE;
        }
        [[fallthrough]];
    case CTRL_CLOSE_EVENT:
        if (ignoreHangup.load()) {
            return FALSE;
        }
        [[fallthrough]];
    case CTRL_SHUTDOWN_EVENT:
        TerminateHandler::terminate();
        ::WaitForSingleObject(shutDown(), INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

struct TerminateHandler::Watcher {
    explicit Watcher(const ConstructorOptions& options)
    {
        ignoreHangup = options.ignoreHangup;
        ::ResetEvent(shutDown());
        if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                "failed to watch console events");
        }
    }

    ~Watcher()
    {
        ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        ::SetEvent(shutDown());
    }

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
};

TerminateHandler::TerminateHandler(const ConstructorOptions& options)
{
    startAfresh();
    watcher_ = std::make_unique<Watcher>(options);
}

TerminateHandler::~TerminateHandler() = default;

} // namespace vardune::service
