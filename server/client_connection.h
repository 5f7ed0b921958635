#pragma once

#include "app/application.h"
#include "messaging/message_dispatcher.h"
#include "messaging/packet_channel.h"
#include "net/event_socket.h"
#include "utils/codec/uuid.h"
#include "utils/io/stop_source.h"

#include <memory>
#include <stop_token>
#include <string>

namespace vardune::server {

class Proxy;

// The state of one served connection: built, used and destroyed on its proxy's thread.
// Its destruction is the connection's teardown: the proxy's queue, response handlers and
// outgoing messages are abandoned, the registration released, the TLS connection closed.
class ClientConnection {
public:
    // Runs the TLS server handshake (at most tlsAcceptTimeout). Returns early, without a
    // finished handshake, only when a stop was requested.
    ClientConnection(
        std::stop_token stopToken, std::shared_ptr<Proxy> proxy, net::EventSocket&& socket);
    ~ClientConnection();

    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // The protocol handshake, the ping of the client's earlier connections and the
    // registration. Returns without registering only when a stop was requested.
    void establish();

    messaging::PacketChannel& channel() noexcept { return channel_; }
    const std::string& clientName() const noexcept { return clientName_; }
    const core::Uuid& clientUuid() const noexcept { return clientUuid_; }
    bool isRegistered() const noexcept { return !registration_.empty(); }

private:
    // Returns false when a stop ended the wait before a handshake request arrived.
    bool handshake();
    messaging::OutgoingMessage answerHandshake(const messaging::MessageHeader& header);
    // False when a stop ended the wait for the pings.
    bool pingRegisteredConnections();

    std::stop_token stopToken_;
    std::shared_ptr<Proxy> proxy_;
    io::StopSource& wakeUpSignal_;
    messaging::PacketChannel channel_;
    std::string clientName_;
    core::Uuid clientUuid_;
    app::ClientRegistration registration_;
};

} // namespace vardune::server
