#pragma once

#include "net/tls_socket.h"
#include "ssl/handles.h"
#include "utils/base/unique_fd.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vardune::test {

// A plain OpenSSL TLS client over a blocking socket, for driving the server side from
// another thread. Every failure throws std::runtime_error with OpenSSL's text; a call that
// waits 10 s for the server fails too (readToEnd then returns what it has). Owns the
// socket; one thread at a time.
class TestTlsClient {
public:
    struct Options {
        int minVersion = TLS1_3_VERSION;
        int maxVersion = 0; // 0: the highest the library knows
        // Verify the server against this CA (and the name localhost); none: no verification.
        const X509* trustedCa = nullptr;
    };

    explicit TestTlsClient(UniqueFd&& socket);
    TestTlsClient(UniqueFd&& socket, const Options& options);

    void handshake();
    void write(std::string_view data);
    // Exactly `size` bytes; throws when the stream ends first.
    std::string read(std::size_t size);
    // Everything until the peer's close notification or the end of the TCP stream.
    std::string readToEnd();
    // Sends the close notification; the TCP connection stays open.
    void sendCloseNotify();
    // Closes TCP without a close notification.
    void closeSocket() { socket_.reset(); }

    SSL* ssl() const noexcept { return ssl_.get(); }
    int fd() const noexcept { return socket_.get(); }

private:
    UniqueFd socket_;
    ssl::SslContextPtr context_;
    ssl::SslPtr ssl_;
};

// A TLS connection on this machine, handshake done: the server's side with the test server's
// context, its descriptor for looking at it from outside, and the test's client. The server's
// side keeps its time on `clock`; the accept gives up after 5 s on it or when `stop` is
// signalled.
struct TlsLoopback {
    net::TlsSocket server;
    int serverFd;
    std::unique_ptr<TestTlsClient> client;
};

// Over TCP on loopback. Both socket buffers between them are small (128 KiB), so that a large
// message backs up in the server's writes until the client reads.
TlsLoopback makeTlsLoopback(const io::StopSource& stop, const chrono::Clock& clock);

// Over a Unix socket pair with a small send buffer on the server's side (128 KiB). Its bytes
// move only as the client reads them: no acknowledgement or timer moves a stalled output on.
TlsLoopback makeTlsSocketPair(const io::StopSource& stop, const chrono::Clock& clock);

} // namespace vardune::test
