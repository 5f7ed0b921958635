#pragma once

#include "corvane/client.h"
#include "messaging/message_dispatcher.h"
#include "messaging/packet_channel.h"
#include "ssl/handles.h"
#include "utils/codec/uuid.h"
#include "utils/io/stop_source.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardune::client {

using corvane::ClientOptions;

using corvane::CertificateError;
using corvane::ConnectError;
using corvane::ConnectionClosedError;
using corvane::ProtocolError;
using corvane::ServerInfoTooLargeError;
using corvane::ServerNameError;
using corvane::TlsError;

// One connection to the server, driven by the calling thread: constructing it connects and
// completes the TLS and protocol handshakes. While a call drives the connection, pings are
// answered, heartbeats sent after 60 s of silence, and a server silent for 300 s ends the
// connection. Not thread-safe, except stop(), which any thread may call.
class Client : private messaging::MessageDispatcher {
public:
    // std::invalid_argument for a malformed options.clientUuid.
    explicit Client(const ClientOptions& options);
    ~Client() override;

    // The names of all clients connected to the server, this one included. Throws
    // ServerInfoTooLargeError when the server could not send them.
    std::vector<std::string> serverInfo();

    // Serves the connection until stop() is called, then returns. Throws ProtocolError when
    // the connection ends, ConnectionClosedError when the server ended it.
    void serve();

    // Makes serve() return. Any thread, also a signal-watching one.
    void stop() { stopSignal_.requestStop(); }

    const core::Uuid& clientUuid() const noexcept { return clientUuid_; }

private:
    void handleRequest(std::int32_t commandId, std::uint64_t requestId, cbor::Decoder&) override;
    void handleNotification(std::int32_t commandId, cbor::Decoder&) override;

    // One loop step: route a received packet; unless that made `done` true, send and wait
    // until the next timer, the deadline or the stop signal. Returns false when the stop
    // signal was seen.
    bool step(std::optional<chrono::TimePoint> deadline, const std::function<bool()>& done);
    // Drives the connection until `done` holds; ProtocolError when the deadline passes.
    template <class Done> void driveUntil(Done done, chrono::TimePoint deadline, const char* what);

    io::StopSource stopSignal_;
    ssl::SslContextPtr context_; // outlives the channel's TLS socket
    std::unique_ptr<messaging::PacketChannel> channel_;
    core::Uuid clientUuid_;
    std::chrono::milliseconds timeout_;
};

// A random (version 4) UUID.
core::Uuid randomUuid();

// The 36-character form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", in lower case.
std::string formatUuid(const core::Uuid& uuid);

// Parses the 36-character form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; nullopt if malformed.
std::optional<core::Uuid> parseUuid(std::string_view text);

} // namespace vardune::client
