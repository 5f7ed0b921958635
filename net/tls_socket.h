#pragma once

#include "net/event_socket.h"
#include "ssl/handles.h"
#include "utils/base/clock.h"
#include "utils/io/stop_source.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>

namespace vardune::net {

// What the TLS engine reported needing from the socket after the last call that asked it.
enum class TlsWant { None = 0, Read = 1, Write = 2 };

// The server side of one client's TLS connection over its non-blocking EventSocket. The
// bytes pass through a BIO method of our own whose callbacks call the socket's receive and
// send; no OpenSSL call ever blocks, and waiting happens only in poll, beside a stop source.
//
// Ownership: owns the socket, the BIO and the connection; borrows the SSL_CTX, which must
// outlive the socket. One thread at a time (the connection's thread); only the stop sources
// given to accept and wait are touched by other threads. The handshake's and the shutdown's
// time limits are kept on the clock given at construction, the connection's.
//
// Outcomes of every operation: would-block is a 0 count (read, write) or a wait that timed
// out; the end of the peer's sending side (its close notification, or a TCP FIN where the
// context ignores an unexpected end of file) throws WithConnectionClosed<std::runtime_error>
// "connection is closed by the peer" from read, after which peerClosed() is true and the
// socket may still write and wait for writing, as the peer may still read; a connection gone
// both ways throws the socket's "connection closed" (also a WithConnectionClosed); other TLS
// failures throw std::system_error with OpenSSL's code; an exception raised by the socket
// inside a callback (a socket error, say) is rethrown unchanged. After any other exception
// the socket is only to be destroyed.
class TlsSocket {
public:
    // How long shutdown may take to send the close notification.
    static constexpr chrono::Ticks shutdownTimeout = std::chrono::milliseconds(500);

    // Throws std::invalid_argument for a null context and std::system_error when OpenSSL
    // cannot create its objects; the socket is moved from only when construction succeeds.
    TlsSocket(EventSocket&& socket, SSL_CTX* context, chrono::Clock clock);

    // Moves re-point the BIO at the new object. The source is left without connection, on
    // the same clock.
    // Move assignment drops the previous connection without a TLS shutdown.
    TlsSocket(TlsSocket&& other) noexcept;
    TlsSocket& operator=(TlsSocket&& other) noexcept;

    // shutdown(), then the connection, the BIO and the socket are released.
    ~TlsSocket();

    // The server handshake. Returns when it is complete, and also, incomplete, as soon as
    // the stop source is signalled (the caller tests its own stop condition). Throws
    // std::runtime_error "timeout during TLS handshake" once the clock has passed the
    // timeout without the handshake complete (a timeout of 0 fails before any attempt), or
    // the failure of the handshake.
    void accept(const io::StopSource& stopSource, std::chrono::nanoseconds timeout);

    // Decrypted bytes into the buffer; 0 when the engine needs the socket first (wait).
    std::size_t read(std::span<std::byte> buffer);

    // Bytes of the data sent; 0 when the engine needs the socket first. Partial writes are
    // on: fewer bytes than given may be taken. Repeat a write that returned 0 with the same
    // data, as OpenSSL requires.
    std::size_t write(std::span<const std::byte> data);

    // Waits until the socket can do what the request asks (and what the engine needs),
    // the stop source is signalled (Stop in the result), or the timeout (none: no limit)
    // passes (empty result). When Read is asked, data already decrypted inside the engine
    // counts as Read and makes the wait return at once.
    std::optional<IoEvent> wait(IoEvent request, const io::StopSource& stopSource,
        std::optional<std::chrono::nanoseconds> timeout);

    // Sends the close notification (also in answer to the peer's), taking at most
    // shutdownTimeout; does not wait for the peer's. Never throws; does nothing on a
    // moved-from socket.
    void shutdown() noexcept;

    // True once the peer's sending side has ended (see read).
    bool peerClosed() const noexcept;

    TlsWant wantDirection() const noexcept { return wantDirection_; }

    // What passed through the socket so far, TLS records included; 0 on a moved-from socket.
    std::uint64_t bytesReceived() const noexcept;
    std::uint64_t bytesSent() const noexcept;
    const EventSocket& socket() const noexcept { return socket_; }
    SSL* ssl() const noexcept { return ssl_.get(); }

    // The process-wide BIO method, made once on first use (thread-safe) and never released.
    class BioMethod {
    public:
        static const BioMethod& instance();

        BIO_METHOD* method() const noexcept { return method_; }
        int bioErrorLibrary() const noexcept { return bioErrorLibrary_; }

        // OpenSSL's read_ex, write_ex and ctrl callbacks; only OpenSSL calls them.
        static int bioRead(BIO* bio, char* buffer, std::size_t length, std::size_t* count);
        static int bioWrite(BIO* bio, const char* data, std::size_t length, std::size_t* count);
        static long bioControl(BIO* bio, int command, long argument, void* pointer);

        // Called only inside a callback's catch-all: keeps the exception in the socket for
        // the result handling and marks the failure in the thread's error queue.
        static void captureException(TlsSocket& socket) noexcept;

    private:
        BioMethod();

        // Runs a callback's work on the socket the BIO serves: -2 without one, -1 (and the
        // exception captured) when the work throws or the socket lost its connection.
        template <class Work> static long serve(BIO* bio, const char* detached, Work&& work);

        int bioType_;
        int bioErrorLibrary_;
        ERR_STRING_DATA errorStrings_[2];
        BIO_METHOD* method_;
    };

private:
    // True when a read can only find nothing: no input since a receive found none, nothing
    // buffered in the engine, and no record of the engine's own waiting to be written.
    bool nothingToRead() const noexcept;
    // One OpenSSL call with the error queue cleared around it, its outcome settled by
    // handleSslResult; returns the call's count.
    template <class Call> std::size_t callEngine(Call&& call);
    void handleSslResult(int error);
    std::optional<IoEvent> waitForEngine(IoEvent request, const io::StopSource& stopSource,
        std::optional<std::chrono::nanoseconds> timeout, bool forHandshake);
    void pointBioHere() noexcept;

    TlsWant wantDirection_ = TlsWant::None;
    // The failure a BIO callback raised during the current OpenSSL call, for handleSslResult.
    std::exception_ptr bioFailure_;
    EventSocket socket_;
    ssl::BioPtr bio_;
    ssl::SslPtr ssl_;
    chrono::Clock clock_;
};

// The OpenSSL calls, each with its SSL_get_error value; each throws std::runtime_error when
// the connection is absent.
struct SslTransfer {
    int error;
    std::size_t count;
};
enum class SslShutdownOutcome { Done, Pending, Failed };
struct SslShutdownResult {
    SslShutdownOutcome outcome;
    int error;
};

int sslAccept(SSL* ssl);
SslTransfer sslPeek(SSL* ssl);
SslTransfer sslRead(SSL* ssl, std::span<std::byte> buffer);
SslTransfer sslWrite(SSL* ssl, std::span<const std::byte> data);
SslShutdownResult sslShutdown(SSL* ssl);
long sslVerifyResult(SSL* ssl);

} // namespace vardune::net
