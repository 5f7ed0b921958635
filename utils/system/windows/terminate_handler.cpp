#include "utils/system/terminate_handler.h"

#include "utils/system/service_runner.h"

#include <windows.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

namespace vardune::service {
namespace {

std::atomic<bool> ignoreHangup {false};

// Set once the server has ended (the handler is being destroyed): until then a close,
// logoff or shutdown event holds on, as the system ends the process when the handler
// returns. Never closed: a handler thread may still be waiting on it when the process ends.
HANDLE serverEnded()
{
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// Requests termination and holds on until the server has ended and said so.
void terminateAndWait()
{
    TerminateHandler::terminate();
    ::WaitForSingleObject(serverEnded(), INFINITE);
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
        terminateAndWait();
        return TRUE;
    default:
        return FALSE;
    }
}

// A process that has user32 loaded (OpenSSL and the shell functions load it) is sent no
// console logoff or shutdown events; it hears of the logon session's end only through a
// top-level window's WM_QUERYENDSESSION and WM_ENDSESSION. When WM_ENDSESSION returns, the
// system may end the process.
LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (wParam && !((lParam & ENDSESSION_LOGOFF) && ignoreHangup.load())) {
            terminateAndWait();
        }
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

constexpr const wchar_t* sessionEndWindowClass = L"CorvaneServerSessionEnd";

} // namespace

struct TerminateHandler::Watcher {
    explicit Watcher(const ConstructorOptions& options)
    {
        ignoreHangup = options.ignoreHangup;
        ::ResetEvent(serverEnded());
        if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                "failed to watch console events");
        }
        // A service hears of shutdown from the service manager, and outlives logoffs.
        if (!isRunningAsService()) {
            watchSessionEnd();
        }
    }

    ~Watcher()
    {
        // First release the handlers that wait for the server's end: removing the console
        // handler while one of them runs could wait for it.
        ::SetEvent(serverEnded());
        ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        if (window_ != nullptr) {
            ::PostMessageW(window_, WM_CLOSE, 0, 0);
        }
        if (windowThread_.joinable()) {
            windowThread_.join();
        }
    }

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    // The window lives on a thread of its own, which only pumps its messages. Without a
    // window (a desktop that refuses one) the process goes on without hearing of the
    // session's end.
    void watchSessionEnd()
    {
        std::promise<HWND> created;
        auto future = created.get_future();
        windowThread_ = std::thread([&created] {
            WNDCLASSW windowClass {};
            windowClass.lpfnWndProc = onWindowMessage;
            windowClass.hInstance = ::GetModuleHandleW(nullptr);
            windowClass.lpszClassName = sessionEndWindowClass;
            ::RegisterClassW(&windowClass);
            const HWND window = ::CreateWindowExW(0, sessionEndWindowClass, L"", WS_OVERLAPPED, 0,
                0, 0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
            created.set_value(window);
            if (window == nullptr) {
                return;
            }
            MSG message;
            while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
                ::DispatchMessageW(&message);
            }
        });
        window_ = future.get();
    }

    std::thread windowThread_;
    HWND window_ = nullptr; // the hidden window, or none
};

TerminateHandler::TerminateHandler(const ConstructorOptions& options)
{
    startAfresh();
    watcher_ = std::make_unique<Watcher>(options);
}

TerminateHandler::~TerminateHandler() = default;

namespace detail {

void sendReloadAnswer(int, bool) noexcept
{
    // Nobody waits here: a service control is not answered, and the reload's failure goes to
    // the event log.
}

} // namespace detail

} // namespace vardune::service
