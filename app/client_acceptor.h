#pragma once

#include "net/event_socket.h"
#include "server/application_thread_base.h"
#include "utils/io/socket.h"
#include "utils/io/stop_source.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vardune::app {

// The thread that listens on the server's TCP port, on each of its addresses, and hands
// every accepted connection over, one at a time, whichever address it came to. A failure to listen
// ends the server; a failure of one connection, or an accept error that passes (descriptors or
// memory ran out, the peer gave up), costs only that connection: it is reported once per run of
// errors and accepting goes on.
class ClientAcceptor : public server::ApplicationThreadBase {
public:
    // Receives each accepted connection on the acceptor thread; the connection is closed
    // if the handler lets it go. std::system_error and std::bad_alloc count as a failure
    // of that connection; any other exception ends the acceptor and the server.
    using ConnectionHandler = std::function<void(net::EventSocket connection)>;

    static constexpr std::uint16_t defaultPort = 39344;

    // Hands connections to addProxy of the application.
    ClientAcceptor();
    explicit ClientAcceptor(ConnectionHandler handler);
    ~ClientAcceptor() override;

    // Read when the thread starts: set it before start. 0 lets the kernel choose.
    void setPort(std::uint16_t port) noexcept { port_ = port; }
    std::uint16_t port() const noexcept { return port_; }

    // The addresses to listen on (see network::listenOn); none: every IPv4 address. Read when
    // the thread starts: set them before start.
    void setAddresses(std::vector<std::string> addresses) { addresses_ = std::move(addresses); }
    const std::vector<std::string>& addresses() const noexcept { return addresses_; }

    // Listens, announces the bound port, then accepts until a stop is requested.
    void run(std::stop_token stopToken) override;

protected:
    void wakeUp() override;

private:
    // Waits briefly, or until a stop is requested.
    void pause();

    ConnectionHandler handler_;
    std::uint16_t port_ = defaultPort;
    std::vector<std::string> addresses_;
    network::SocketServer socketServer_;
    io::StopSource stopSource_; // wakes a blocked accept or pause; any thread may signal it
};

// "::, 127.0.0.2": the addresses as the server names them.
std::string joinAddresses(const std::vector<std::string>& addresses);

} // namespace vardune::app
