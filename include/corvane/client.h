#pragma once

#include "corvane/export.h"
#include "corvane/version.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

struct ClientOptions {
    std::string host = "localhost";
    std::uint16_t port = 39344;
    // The CA certificates that the server's chain must lead to: a PEM file, a directory of
    // certificates named by their subject hash, or both. With neither, the system's.
    std::filesystem::path caFile;
    std::filesystem::path caPath;
    // The name the server certificate must carry; empty: the host.
    std::string serverName;
    // At most 255 bytes of UTF-8; the server refuses the handshake of a longer one.
    std::string clientName = "corvane-client";
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; empty: a random one. The server pings the
    // connection it already holds for this UUID and closes whichever does not answer.
    std::string clientUuid;
    // Limit of the TCP connect, the TLS handshake and the protocol handshake, each, and of
    // the wait for an answer to serverInfo().
    std::chrono::milliseconds timeout {5000};
};

// Every failure of a connection; the classes below say which.
class CORVANE_CLIENT_API Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~Error() override;
};

// The TCP connection could not be made (refused, unreachable, unknown host, timed out).
class CORVANE_CLIENT_API ConnectError : public Error {
public:
    using Error::Error;
    ~ConnectError() override;
};

// TLS failed: the CA certificates could not be loaded, or the TLS handshake broke.
class CORVANE_CLIENT_API TlsError : public Error {
public:
    using Error::Error;
    ~TlsError() override;
};

// The server's certificate was not accepted. Trying again does not help.
class CORVANE_CLIENT_API CertificateError : public TlsError {
public:
    using TlsError::TlsError;
    ~CertificateError() override;
};

// The server's certificate does not carry the name it was checked for.
class CORVANE_CLIENT_API ServerNameError : public CertificateError {
public:
    using CertificateError::CertificateError;
    ~ServerNameError() override;
};

// The server broke the protocol, refused the handshake or did not answer in time.
class CORVANE_CLIENT_API ProtocolError : public Error {
public:
    using Error::Error;
    ~ProtocolError() override;
};

// The server ended the connection (its close notification, or the end of the TCP stream).
class CORVANE_CLIENT_API ConnectionClosedError : public ProtocolError {
public:
    using ProtocolError::ProtocolError;
    ~ConnectionClosedError() override;
};

// The server answered a request for its information with null: the list of names would not
// fit into one packet. The connection stays usable.
class CORVANE_CLIENT_API ServerInfoTooLargeError : public ProtocolError {
public:
    using ProtocolError::ProtocolError;
    ~ServerInfoTooLargeError() override;
};

// One connection to the server, driven by the calling thread: constructing it connects and
// completes the TLS and protocol handshakes, or throws one of the errors above
// (std::invalid_argument for a malformed clientUuid). While a call drives the connection,
// pings are answered, heartbeats sent after 60 s of silence, and a server silent for 300 s
// ends the connection with ProtocolError. Once a call has thrown an Error other than
// ServerInfoTooLargeError, the connection is over: destroy the client.
// One thread at a time calls it, except stop(), which any thread may call while the client
// exists. A client moved from may only be destroyed or assigned to.
class CORVANE_CLIENT_API Client {
public:
    explicit Client(const ClientOptions& options);
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // The names of all clients connected to the server, this one included.
    std::vector<std::string> serverInfo();

    // Serves the connection until stop() is called, then returns; a stop() that came before
    // the call makes it return at once. Throws ProtocolError when the connection ends,
    // ConnectionClosedError when the server ended it.
    void serve();

    // Makes serve() return, and a serverInfo() under way throw ProtocolError. Safe from any
    // thread, also from one that watches for signals.
    void stop() noexcept;

    // This client's UUID, in the form of ClientOptions::clientUuid.
    std::string clientUuid() const;

private:
    class Connection;
    std::unique_ptr<Connection> connection_;
};

} // namespace corvane
