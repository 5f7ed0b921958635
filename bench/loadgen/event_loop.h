#pragma once

#include "bench/loadgen/wire.h"
#include "utils/base/unique_fd.h"

#include <openssl/ssl.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

namespace vardune::bench {

using Clock = std::chrono::steady_clock;

enum class Protocol {
    Corvane, // TLS, then the protocol handshake, pings and heartbeats
    Mqtt, // TLS, then CONNECT/CONNACK and PINGREQ as keep-alive
    TlsOnly, // the TLS handshake and nothing after it
    Nats, // the plain INFO line, then TLS, CONNECT with a name and PING/PONG
    Tcp, // a connection and nothing on it: what the generator's own sockets cost the kernel
};

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// A TLS 1.3 client context that offers only a P-521 key share, so that a server at security
// level 5 completes the handshake without a HelloRetryRequest. Certificates are not verified:
// the generator measures the server, it does not trust it.
SslCtxPtr makeClientContext();

struct LoopSettings {
    sockaddr_in server {};
    std::vector<in_addr> sources; // loopback source addresses, used in turn
    Protocol protocol = Protocol::Corvane;
    std::chrono::seconds heartbeatInterval {60};
    std::size_t maxInflight = 64; // connection attempts in flight per loop while ramping
    std::size_t nameLength = 0; // held clients' names are padded to this many bytes
};

// Counters of one loop; written by that loop only, read by the coordinating thread.
struct alignas(64) LoopCounters {
    std::atomic<std::uint64_t> inflight {0}; // attempts not yet established or failed
    std::atomic<std::uint64_t> live {0}; // established and held
    std::atomic<std::uint64_t> established {0}; // ever established (protocol handshake done)
    std::atomic<std::uint64_t> failed {0}; // attempts that never got established
    std::atomic<std::uint64_t> dropped {0}; // established connections the peer ended
    std::atomic<std::uint64_t> churned {0}; // completed connect-handshake-close cycles
    std::atomic<std::uint64_t> stormDone {0}; // reconnected clients that got their response
    std::atomic<std::uint64_t> pingsAnswered {0};
    std::atomic<std::uint64_t> heartbeatsReceived {0};
    std::atomic<std::uint64_t> heartbeatsSent {0};
};

// Result of one server-information round trip, measured on the loop thread.
struct ServerInfoResult {
    bool ok = false;
    std::chrono::nanoseconds roundTrip {0};
    std::size_t names = 0;
};

// One thread's share of the clients: non-blocking sockets in one epoll set, edge-triggered,
// driven until OpenSSL wants more input or output. Everything but `post`, `counters` and
// `errors` runs on the loop's own thread; other threads hand it work through `post`.
class EventLoop {
public:
    EventLoop(const LoopSettings& settings, SSL_CTX* context, unsigned index);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void run(std::stop_token stop);

    // Runs `work` on the loop thread at its next wake-up. Callable from any thread.
    void post(std::function<void(EventLoop&)> work);

    const LoopCounters& counters() const { return counters_; }
    // Failure texts with their counts, for the report. Callable from any thread.
    std::map<std::string, std::uint64_t> errors() const;

    // Loop thread only (through `post`):
    void holdClients(std::size_t target) { holdTarget_ = target; }
    void churn(std::size_t concurrency) { churnConcurrency_ = concurrency; }
    // Opens `count` new connections that reuse the identities of held connections.
    void reconnect(std::size_t count);
    // Sends one server-information request on a held connection; `done` runs on this thread.
    void requestServerInfo(std::function<void(const ServerInfoResult&)> done);
    void closeAll();

private:
    enum class Phase { Connecting, Greeting, Tls, Handshake, Established };
    enum class Role { Hold, Churn, Reconnect };

    struct Connection {
        UniqueFd fd;
        SslPtr ssl;
        Phase phase = Phase::Connecting;
        Role role = Role::Hold;
        std::size_t slot = 0;
        std::string name;
        ClientUuid uuid {};
        std::string out;
        std::size_t outOffset = 0;
        FrameReader frames;
        mqtt::PacketReader mqttPackets;
        nats::LineReader natsLines;
        Clock::time_point started;
        Clock::time_point lastSent;
        std::uint64_t nextRequestId = 0;
        std::uint64_t handshakeId = 0;
        std::optional<std::uint64_t> serverInfoId;
        Clock::time_point serverInfoSent;
        std::function<void(const ServerInfoResult&)> serverInfoDone;
    };

    void runPosted();
    void topUp();
    void open(Role role, const std::string& name, const ClientUuid& uuid);
    void drive(Connection& connection);
    void onTlsDone(Connection& connection);
    void onEstablished(Connection& connection);
    bool readAll(Connection& connection);
    // Reads what the socket holds without TLS into `natsLines`; false once the peer closed.
    bool readPlain(Connection& connection);
    void handleFrame(Connection& connection, std::string_view payload);
    void handleMqtt(Connection& connection, const mqtt::Packet& packet);
    void handleNats(Connection& connection, std::string_view line);
    void send(Connection& connection, std::string_view bytes);
    void flush(Connection& connection);
    void sendHeartbeats();
    void fail(Connection& connection, const std::string& why);
    void close(Connection& connection);
    // Throws with OpenSSL's reason when a TLS call failed for good; returns normally on
    // would-block. Returns false when the peer closed the connection cleanly.
    bool checkSsl(Connection& connection, int result, const char* what);
    void noteError(const std::string& why);

    LoopSettings settings_;
    SSL_CTX* context_;
    unsigned index_;
    UniqueFd epoll_;
    UniqueFd wakeUp_;
    LoopCounters counters_;
    std::vector<std::unique_ptr<Connection>> connections_;
    // Closed in the current batch; kept until its end, as later events may still name them.
    std::vector<std::unique_ptr<Connection>> closed_;
    std::mt19937_64 random_;
    std::uint64_t opened_ = 0;
    std::size_t holdTarget_ = 0;
    std::size_t holdOpen_ = 0; // held connections established or in flight
    std::size_t holdInflight_ = 0;
    std::size_t churnConcurrency_ = 0;
    std::size_t churnOpen_ = 0;
    Clock::time_point nextHeartbeatScan_;

    std::mutex postedMutex_; // guards posted_
    std::vector<std::function<void(EventLoop&)>> posted_;
    mutable std::mutex errorsMutex_; // guards errors_
    std::map<std::string, std::uint64_t> errors_;
};

} // namespace vardune::bench
