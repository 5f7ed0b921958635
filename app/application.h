#pragma once

#include "app/client_acceptor.h"
#include "app/client_registry.h"
#include "app/command_line.h"
#include "app/events.h"
#include "app/proxy_list.h"
#include "net/event_socket.h"
#include "server/worker.h"
#include "server/worker_job_base.h"
#include "utils/uuid.h"

#include <atomic>
#include <memory>
#include <vector>

namespace vardune::server {
class Proxy;
} // namespace vardune::server

namespace vardune::app {

// Handed to a proxy's connection thread: keeps the proxy in the list of live proxies until
// the thread releases it as its last step.
using ProxyListEntry = BasicProxyList<server::Proxy>::Entry;

// Held by a connection from its handshake to its teardown: keeps it in the client registry.
using ClientRegistration = BasicClientRegistry<server::Proxy>::Registration;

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

    // Starts the worker, then the acceptor, waits for a termination request, stops the
    // server and writes the shutdown texts. Rethrows a failure handed over by a server
    // thread.
    void run();

    // Stops and joins every server thread: the acceptor first, so that no connection can
    // come after the snapshot of proxies that are stopped and joined. Runs once; later
    // calls do nothing.
    void stop();

    // Takes over a connection the acceptor accepted; an invalid one is closed. Called on
    // the acceptor thread.
    void addProxy(net::EventSocket connection);

    // Hands a job to the worker, which runs it or, once it takes no more jobs, abandons it.
    // Any thread may call it.
    void postJob(std::unique_ptr<server::WorkerJobBase> job);

    const CommandLine& commandLine() const noexcept { return commandLine_; }

    // Every live proxy, registered or still in its handshake, in order of acceptance. The
    // snapshot keeps them alive; use it after the call, never under a lock of ours.
    std::vector<std::shared_ptr<server::Proxy>> allProxies() const;

    // The proxies registered under the client UUID, in registration order.
    std::vector<std::shared_ptr<server::Proxy>> proxiesForClient(const core::Uuid& uuid) const;

    // Registers the proxy under the UUID (after any earlier entries of it) until the
    // returned handle is released. Called on the proxy's own connection thread.
    ClientRegistration registerClient(
        const core::Uuid& uuid, const std::shared_ptr<server::Proxy>& proxy);

    // Removes the first entry of the UUID that holds this very proxy; nothing if none does.
    void unregisterClient(const core::Uuid& uuid, const std::shared_ptr<server::Proxy>& proxy);

private:
    // Members are built in this order and destroyed in reverse. The TLS context and
    // certificates come first, so they outlive every thread that uses them.
    // tlsContext_, serverCertificate_, certificateChain_
    const CommandLine& commandLine_;
    // serverConfig_
    server::Worker worker_;
    ClientAcceptor clientAcceptor_;
    BasicProxyList<server::Proxy> proxies_;
    BasicClientRegistry<server::Proxy> clientRegistry_;
    std::atomic<bool> stopped_ {false};
};

} // namespace vardune::app
