#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace vardune::service {

// Turns the system's requests to end the program, and failures of server threads, into one
// termination request that the main thread waits for.
//
// Linux: SIGINT, SIGTERM and SIGHUP; a service takes SIGHUP as a reload request instead (a
// service has no terminal to lose, and systemd's reload sends it). A SIGHUP that
// requestServiceReload sent is answered with the outcome (answerReload). Construct it on the main
// thread before any other thread starts: the constructor blocks the signals in the calling thread,
// every thread started later inherits that mask, and a thread of the handler's own receives them
// through a signalfd. No async signal handler runs. The destructor restores the caller's mask.
//
// Windows: the console control events Ctrl+C, Ctrl+Break, close, logoff and shutdown, and,
// in the console, the logon session's end (WM_ENDSESSION) to a hidden window on a thread of the
// handler's own: a process with user32 loaded is sent no console logoff or shutdown event.
// The system calls the console handler on a thread of its own; for close, logoff and
// shutdown, and after WM_ENDSESSION, it ends the process when the handler returns, so the
// handler holds on until this object is destroyed, which serverMain does after the
// shutdown. A service ignores logoff: it outlives the sessions of the users who log off.
//
// Only one may exist at a time.
//
// The termination state is process-wide and starts afresh with each handler: terminate
// and wait may be called from any thread.
class TerminateHandler {
public:
    struct ConstructorOptions {
        // Leave SIGHUP (Windows: the console's close and logoff events) to its default action.
        bool ignoreHangup = false;
    };

    TerminateHandler();
    explicit TerminateHandler(const ConstructorOptions& options);
    ~TerminateHandler();
    TerminateHandler(const TerminateHandler&) = delete;
    TerminateHandler& operator=(const TerminateHandler&) = delete;

    // Blocks until termination has been requested; returns at once if it already was.
    // If a server thread handed over its exception, the first such exception is rethrown
    // (once), so that the failure ends the program as an error, not as a shutdown.
    static void wait();

    // What ended waitUntil.
    enum class Request { None, Terminate, Reload };

    // Blocks until termination or a reload is requested, or until `deadline` passes
    // (None). Termination wins over a pending reload; a reload request is taken by the call
    // that returns it, and several before it count as one. Rethrows as wait does.
    static Request waitUntil(std::chrono::steady_clock::time_point deadline);

    // Asks the waiting main thread to reload its configuration. Thread-safe; from a
    // service control handler or the signal thread. `waiter`, when given, is a process that
    // waits for the outcome (Linux: one that asked with requestServiceReload).
    static void requestReload(std::optional<int> waiter = std::nullopt) noexcept;

    // Tells the processes that wait for the reload that waitUntil last returned whether it
    // succeeded; each is told once. Main thread.
    static void answerReload(bool reloaded) noexcept;

    // Requests termination. Thread-safe and idempotent.
    static void terminate() noexcept;

    // Requests termination on behalf of a failed thread, keeping the first exception.
    static void terminate(std::exception_ptr error) noexcept;

private:
    // Forgets an earlier handler's request; the constructor's first step.
    static void startAfresh() noexcept;

    // What watches the system's requests; one definition per system, with the constructor
    // and the destructor that make and end it.
    struct Watcher;
    std::unique_ptr<Watcher> watcher_;
};

// Linux only: asks the service process `process` to reload, as SIGHUP does, and waits for
// its answer: true when it reloaded. The calling thread must be the process's only one.
// Throws std::system_error when the process cannot be asked, std::runtime_error when no
// answer comes within `timeout`.
bool requestServiceReload(int process, std::chrono::nanoseconds timeout);

namespace detail {
// Tells a waiting process the outcome of its reload; one definition per system.
void sendReloadAnswer(int process, bool reloaded) noexcept;
} // namespace detail

} // namespace vardune::service
