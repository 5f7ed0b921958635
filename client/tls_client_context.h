#pragma once

#include "net/tls_socket.h"
#include "ssl/handles.h"
#include "utils/io/socket.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace vardune::client {

// A client context: TLS 1.3 at least, the server's certificate verified against the CA
// certificates of the PEM file. Throws TlsError when the file cannot be used.
ssl::SslContextPtr makeTlsClientContext(const std::filesystem::path& caFile);

// Runs the client handshake over the connected socket within the timeout; the server
// certificate must carry `serverName` (a host name or an IP address). Throws TlsError.
// The context must outlive the returned socket.
net::TlsSocket connectTls(SSL_CTX& context, network::Socket&& socket, const std::string& serverName,
    std::chrono::milliseconds timeout);

} // namespace vardune::client
