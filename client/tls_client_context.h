#pragma once

#include "net/tls_socket.h"
#include "ssl/handles.h"
#include "utils/io/socket.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace vardune::client {

// A client context: TLS 1.3 at least, the server's certificate verified against the CA
// certificates of the PEM file `caFile` and of the hashed directory `caPath`, those given;
// with neither, against the system's trust store. Throws TlsError when they cannot be used.
ssl::SslContextPtr makeTlsClientContext(
    const std::filesystem::path& caFile, const std::filesystem::path& caPath);

// Runs the client handshake over the connected socket within the timeout; the server
// certificate must carry `serverName` (a host name or an IP address). Throws
// CertificateError (ServerNameError for a certificate of another name) when it is not
// accepted, TlsError for any other failure.
// The context must outlive the returned socket.
net::TlsSocket connectTls(SSL_CTX& context, network::Socket&& socket, const std::string& serverName,
    std::chrono::milliseconds timeout);

} // namespace vardune::client
