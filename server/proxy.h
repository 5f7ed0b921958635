#pragma once

#include "app/application.h"
#include "messaging/message_dispatcher.h"
#include "net/event_socket.h"
#include "server/connection_info.h"
#include "server/connection_job_base.h"
#include "utils/clock.h"
#include "utils/stop_source.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vardune::server {

class ClientConnection;

inline constexpr std::chrono::nanoseconds tlsAcceptTimeout = std::chrono::seconds(5);
inline constexpr chrono::Ticks handshakeTimeout = std::chrono::seconds(5);
inline constexpr chrono::Ticks pingTimeout = std::chrono::seconds(2);

// Serves one accepted client connection on a thread of its own: TLS and protocol handshake,
// the ping of earlier connections of the same client, registration, then the message loop
// until an error or a stop. Any failure ends this connection only, silently.
//
// Always owned through shared references (the application's list, snapshots, locked weak
// references of jobs, its own thread). Everything of the dispatcher base, clientName and
// connectionInfo belong to the connection thread; other threads reach the connection only
// through postJob and requestStop.
class Proxy : public messaging::MessageDispatcher, public std::enable_shared_from_this<Proxy> {
public:
    explicit Proxy(app::Application& application);
    ~Proxy() override;

    // Starts the connection thread with the accepted socket and the proxy's list entry.
    // When the thread cannot be created, std::system_error propagates, the entry, moved
    // into the thread's arguments already, is released (the proxy leaves the list) and the
    // jobs handed to the proxy meanwhile are abandoned.
    void start(net::EventSocket&& socket, app::ProxyListEntry&& entry);

    // Requests stop of the connection thread and interrupts its waits. Any thread.
    void requestStop();
    // Waits for the connection thread unless it was joined already. Not on that thread.
    void join();

    // Queues work for the connection thread and wakes it; once the connection ended (or is
    // ending) the job is abandoned at once instead. Any thread. abandon runs without the
    // queue's lock, so it may post to this or any other proxy.
    void postJob(std::unique_ptr<ConnectionJobBase> job);

    // Connection thread only (from a job).
    ConnectionInfo connectionInfo() const { return ConnectionInfo {clientName_}; }

    // Called once by the teardown: closes the queue, then abandons every queued job,
    // response handler and outgoing message.
    void connectionEnded();

    // Runs the queued jobs one at a time, in posting order, without the queue's lock held;
    // jobs posted meanwhile run in the same call. Connection thread only.
    void runJobs();

protected:
    void handleRequest(std::int32_t commandId, std::uint64_t requestId, cbor::Decoder&) override;
    void handleNotification(std::int32_t commandId, cbor::Decoder&) override;

private:
    friend class ClientConnection;

    void run(std::stop_token stopToken, net::EventSocket socket, app::ProxyListEntry entry);
    void mainLoop(std::stop_token stopToken, ClientConnection& connection);
    void closeJobs() noexcept;

    app::Application& application_;
    std::jthread thread_;
    std::mutex jobMutex_;
    std::deque<std::unique_ptr<ConnectionJobBase>> jobQueue_; // guarded by jobMutex_
    // Set by postJob and requestStop from any thread; reset only by the connection thread.
    io::StopSource wakeUpSignal_;
    bool acceptingJobs_ = true; // guarded by jobMutex_
    std::string clientName_; // connection thread only
};

} // namespace vardune::server
