#pragma once

#include "app/application.h"
#include "messaging/message_dispatcher.h"
#include "messaging/packet_channel.h"
#include "net/event_socket.h"
#include "server/connection_info.h"
#include "server/connection_job_base.h"
#include "server/connection_status.h"
#include "server/handshake_slots.h"
#include "utils/base/clock.h"
#include "utils/io/stop_source.h"
#include "utils/thread/job_queue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace vardune::server {

class ClientConnection;

inline constexpr chrono::Ticks tlsAcceptTimeout = std::chrono::seconds(5);
inline constexpr chrono::Ticks handshakeTimeout = std::chrono::seconds(5);
inline constexpr chrono::Ticks pingTimeout = std::chrono::seconds(2);

// The largest packet a peer may announce before its handshake is done: ample for a
// handshake request with the longest client name.
inline constexpr std::uint64_t maxHandshakeRequestSize = 64 * 1024;
// A connection reads no further request while more than this much of its output waits to
// be sent; with the one server-information answer that may be under way (at most
// maxPacketSize) and a few pings, its unsent output stays below 9 MiB and some bytes.
inline constexpr std::size_t maxOutputBacklog = 1024 * 1024;
// Server-information requests read while the previous one is answered wait, in order; once
// this many wait, the connection reads nothing more until one is answered.
inline constexpr std::size_t maxHeldServerInfoRequests = 64;
// A connection whose packet has begun to arrive and then received nothing for this long is
// closed: a slow upload moves, a parked one would hold its memory until the receive limit.
inline constexpr chrono::Ticks packetStallTimeout = std::chrono::seconds(10);
// A connection whose unsent output has not moved for this long is closed: its client
// stopped reading.
inline constexpr chrono::Ticks sendStallTimeout = messaging::MessageDispatcher::heartbeatInterval;

// Serves one accepted client connection on a thread of its own: TLS and protocol handshake,
// the ping of earlier connections of the same client, registration, then the message loop
// until an error, a stop, or the client's end of its sending side once everything it asked
// for has been answered. Any failure ends this connection only, silently.
//
// A client costs the others at most one server-information fan-out at a time: its next
// request starts only once the answer to the previous one is queued. A client that sends
// faster than it reads meets back-pressure: while its output backlog is above
// maxOutputBacklog, its connection stops reading, and its requests wait in its own socket
// buffers.
//
// Always owned through shared references (the application's list, snapshots, locked weak
// references of jobs, its own thread). Everything of the dispatcher base, clientName and
// connectionInfo belong to the connection thread; other threads reach the connection only
// through postJob and requestStop, and read what it publishes in status().
class Proxy : public messaging::MessageDispatcher, public std::enable_shared_from_this<Proxy> {
public:
    // Everything on the connection thread reads time from `clock` (chrono::now in the
    // server): the handshake's deadlines, the channel's progress and the loop's timers.
    Proxy(app::Application& application, chrono::Clock clock);
    ~Proxy() override;

    // Serves the accepted socket on a connection thread of the application's, holding the
    // proxy's list entry. When no thread can be had, std::system_error propagates, the
    // entry, moved into the thread's task already, is released (the proxy leaves the list)
    // and the jobs handed to the proxy meanwhile are abandoned.
    void start(net::EventSocket&& socket, app::ProxyListEntry&& entry);

    // Holds the connection's place among the unfinished handshakes until its client has
    // identified itself or the connection ended. Before start only.
    void holdHandshakeSlot(HandshakeSlots::Entry&& slot) noexcept
    {
        handshakeSlot_ = std::move(slot);
    }

    // Requests stop of the connection thread and interrupts its waits. Any thread.
    void requestStop();
    // Interrupts the connection thread's current or next wait, without a stop. Any thread.
    void wakeUp() { wakeUpSignal_.requestStop(); }
    // Waits until the connection thread is done with this proxy, if it was started. Not on
    // that thread.
    void join();

    // Queues work for the connection thread and wakes it; before the client has identified
    // itself in its handshake, and once the connection ended (or is ending), the job is
    // abandoned at once instead, so nobody waits for a peer that never identifies itself.
    // Any thread. abandon runs without the queue's lock, so it may post to this or any
    // other proxy.
    void postJob(std::unique_ptr<ConnectionJobBase> job);

    // Called once the client has identified itself in its handshake: jobs are queued from
    // now on (never again once the connection ended). Connection thread only.
    void openJobs();

    // Published by the connection thread for readers on any thread.
    ConnectionStatus& status() noexcept { return status_; }
    const ConnectionStatus& status() const noexcept { return status_; }

    // Connection thread only (from a job).
    ConnectionInfo connectionInfo() const { return ConnectionInfo {clientName_}; }

    // The answer to the server-information request under way has been queued; the next
    // one may start. Connection thread only (from the response job).
    void serverInfoAnswered() noexcept { serverInfoInFlight_ = false; }

    // Called once by the teardown: closes the queue, then abandons every queued job,
    // response handler and outgoing message.
    void connectionEnded();

    // Runs the queued jobs one at a time, in posting order, without the queue's lock held;
    // jobs posted meanwhile run in the same call. Connection thread only.
    void runJobs();

    // The message loop of an established connection over its channel, on the connection
    // thread (tests run it on a channel of their own). Returns at a stop, or once the
    // client has ended its side and has every answer; throws ConnectionEndError when the
    // client is silent, leaves a ping unanswered or stops reading, std::runtime_error when
    // it stops sending in the middle of a packet, and whatever the channel and the
    // dispatcher throw.
    void mainLoop(std::stop_token stopToken, messaging::PacketChannel& channel);

protected:
    void handleRequest(std::int32_t commandId, std::uint64_t requestId, cbor::Decoder&) override;
    void handleNotification(std::int32_t commandId, cbor::Decoder&) override;

    // Hands the server-information request to the worker, whose fan-out answers it through
    // a GetServerInfoResponse job. Tests of the loop take the worker's part.
    virtual void requestServerInfo(std::uint64_t requestId);

private:
    friend class ClientConnection;

    void run(std::stop_token stopToken, net::EventSocket socket, app::ProxyListEntry entry);
    void closeJobs() noexcept;

    // Starts the next held server-information request unless one is under way or the
    // output backlog is over its bound.
    void startServerInfo(const messaging::PacketChannel& channel);
    std::size_t outputBacklog(const messaging::PacketChannel& channel) const noexcept;
    // True when every request read has been answered and every answer sent.
    bool answeredEverything(const messaging::PacketChannel& channel) const noexcept;
    void publishTransferred(messaging::PacketChannel& channel) noexcept;

    app::Application& application_;
    std::stop_source stopSource_;
    std::mutex runningMutex_;
    std::condition_variable runEnded_; // notified under runningMutex_ when running_ clears
    bool running_ = false; // guarded by runningMutex_
    // Opened once the client has identified itself in its handshake, closed by the teardown.
    tools::JobQueue<ConnectionJobBase> jobs_ {false};
    // Set by postJob and requestStop from any thread; reset only by the connection thread.
    io::StopSource wakeUpSignal_;
    HandshakeSlots::Entry handshakeSlot_; // set before start, then the connection thread's
    ConnectionStatus status_;
    // Connection thread only:
    std::string clientName_;
    std::optional<core::Uuid> clientUuid_; // once the client has identified itself
    std::deque<std::uint64_t> heldServerInfoRequests_;
    bool serverInfoInFlight_ = false;
};

} // namespace vardune::server
