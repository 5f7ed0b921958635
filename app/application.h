#pragma once

#include "app/command_line.h"
#include "app/events.h"

#include <atomic>

namespace vardune::app {

// The one server object of the process. Every thread reaches it through instance() from
// the end of construction to the start of destruction. Constructed, started, run and
// destroyed on the main thread.
class Application {
public:
    // Registers as the global instance. Throws std::logic_error if one is registered.
    // `commandLine` must outlive the application.
    explicit Application(const CommandLine& commandLine);

    // Stops the server if run has not, then unregisters.
    ~Application();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Throws std::logic_error if no application is registered.
    static Application& instance();

    // Takes the machine-wide single-instance lock, which then lasts for the rest of the
    // process, and prepares the server. Starts no thread. What a failed step did is not
    // undone: the caller destroys the application.
    void start();

    // Starts the server threads, waits for a termination request, stops the server and
    // writes the shutdown texts. Rethrows a failure handed over by a server thread.
    void run();

    // Stops and joins every server thread. Runs once; later calls do nothing.
    void stop();

    const CommandLine& commandLine() const noexcept { return commandLine_; }

private:
    // Members are built in this order and destroyed in reverse. The TLS context and
    // certificates come first, so they outlive every thread that uses them.
    // tlsContext_, serverCertificate_, certificateChain_
    const CommandLine& commandLine_;
    // serverConfig_
    // worker_, clientAcceptor_
    // proxies_, proxiesMutex_, registryMutex_, clientRegistry_
    std::atomic<bool> stopped_ {false};
};

} // namespace vardune::app
