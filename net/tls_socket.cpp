#include "net/tls_socket.h"

#include "ssl/openssl_error.h"
#include "utils/base/errors.h"

#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vardune::net {
namespace {

constexpr unsigned long certificateVerifyFailed
    = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
// Identifies our failure only together with the library number that BioMethod obtains at run time;
// other libraries may use the same reason.
constexpr int bioFailureReason = 1;
// BIO_FLAGS_IN_EOF is left out on purpose: clearing these flags before a transfer keeps an end of
// input already seen, which bioControl reports.
constexpr int bioRetryFlags
    = BIO_FLAGS_READ | BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL | BIO_FLAGS_SHOULD_RETRY;

// Anything but Read becomes Write, so callers must rule out None first. Stop is added so that the
// result of the wait can report a signalled stop source.
IoEvent requestFor(TlsWant want)
{
    return (want == TlsWant::Read ? IoEvent::Read : IoEvent::Write) | IoEvent::Stop;
}

// Gives a moved-from socket an exception instead of a null pointer inside OpenSSL. A read on one
// gets here because nothingToRead is false without a connection, so callEngine runs sslRead.
void requireConnection(const SSL* ssl, const char* absent)
{
    if (ssl == nullptr) {
        throw std::runtime_error(absent);
    }
}

} // namespace

int sslAccept(SSL* ssl)
{
    requireConnection(ssl, "attempt to perform server handshare on unitialized SSL connection");
    // SSL_get_error must directly follow the call it explains, on the same thread, because it
    // examines both the result and the error queue.
    return SSL_get_error(ssl, SSL_accept(ssl));
}

SslTransfer sslPeek(SSL* ssl)
{
    requireConnection(ssl, "attempt to read from unitialized SSL connection");
    // One byte is enough to learn whether data is ready. The byte stays in the engine for the next
    // sslRead, so this copy is dropped.
    unsigned char scratch = 0;
    std::size_t count = 0;
    const int result = SSL_peek_ex(ssl, &scratch, 1, &count);
    return {SSL_get_error(ssl, result), count};
}

SslTransfer sslRead(SSL* ssl, std::span<std::byte> buffer)
{
    requireConnection(ssl, "attempt to read from unitialized SSL connection");
    // Stays 0 when the call fails or would block, which is the count that read then hands to its
    // caller.
    std::size_t count = 0;
    const int result = SSL_read_ex(ssl, buffer.data(), buffer.size(), &count);
    return {SSL_get_error(ssl, result), count};
}

SslTransfer sslWrite(SSL* ssl, std::span<const std::byte> data)
{
    requireConnection(ssl, "attempt to write to unitialized SSL connection");
    std::size_t count = 0;
    const int result = SSL_write_ex(ssl, data.data(), data.size(), &count);
    return {SSL_get_error(ssl, result), count};
}

SslShutdownResult sslShutdown(SSL* ssl)
{
    requireConnection(ssl, "attempt to shut down unitialized SSL connection");
    // A received close notification is answered with ours; only ours is never sent twice.
    if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0) {
        return {SslShutdownOutcome::Done, SSL_ERROR_NONE};
    }
    const int result = SSL_shutdown(ssl);
    if (result == 1) {
        return {SslShutdownOutcome::Done, SSL_ERROR_NONE};
    }
    // Our notification is out but the peer's has not come. This is no error, so SSL_get_error is
    // not asked.
    if (result == 0) {
        return {SslShutdownOutcome::Pending, SSL_ERROR_NONE};
    }
    return {SslShutdownOutcome::Failed, SSL_get_error(ssl, result)};
}

// Needs a live connection, which handleSslResult has, as it asks only after an OpenSSL call on
// that connection failed.
long sslVerifyResult(SSL* ssl)
{
    return SSL_get_verify_result(ssl);
}

// The initialisers depend on the declaration order of the members: the error table needs the
// library number and the method needs the type. OpenSSL keeps pointers into the table after
// ERR_load_strings, so the table must live as long as the process, as it does inside the static
// instance.
TlsSocket::BioMethod::BioMethod()
    : bioType_(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK)
    , bioErrorLibrary_(ERR_get_next_error_library())
    , errorStrings_ {{ERR_PACK(static_cast<unsigned long>(bioErrorLibrary_), 0, bioFailureReason),
                         "Vardune generic BIO error"},
          {0, nullptr}}
    , method_(BIO_meth_new(bioType_, "Vardune BIO method"))
{
    ERR_load_strings(bioErrorLibrary_, errorStrings_);
    if (method_ == nullptr) {
        throw std::system_error(ssl::makeOpenSslErrorCode(ssl::takeOpenSslError()),
            "internal error: failed to create the BIO method");
    }
    BIO_meth_set_write_ex(method_, &bioWrite);
    BIO_meth_set_read_ex(method_, &bioRead);
    BIO_meth_set_ctrl(method_, &bioControl);
}

const TlsSocket::BioMethod& TlsSocket::BioMethod::instance()
{
    // If the constructor throws, the static counts as not made and the next call tries again.
    static const BioMethod method;
    return method;
}

template <class Work> long TlsSocket::BioMethod::serve(BIO* bio, const char* detached, Work&& work)
{
    auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
    if (self == nullptr) {
        return -2;
    }
    // No exception may cross OpenSSL's frames: the failure is kept for handleSslResult.
    try {
        if (!self->bio_ || !self->socket_.isValid()) {
            throw std::runtime_error(detached);
        }
        return work(*self);
    } catch (...) {
        captureException(*self);
        return -1;
    }
}

// Three outcomes reach the engine. No value from receive means would-block: the retry flag with 0
// makes SSL_get_error say want-read. Zero bytes for a non-empty buffer mean the end of input.
// Otherwise the count is passed on with 1: if 5 bytes are asked for and 3 have arrived, the count
// is 3 and the engine asks again for the rest.
int TlsSocket::BioMethod::bioRead(BIO* bio, char* buffer, std::size_t length, std::size_t* count)
{
    if (buffer == nullptr) {
        return -2;
    }
    return static_cast<int>(
        serve(bio, "attempt to read from unitialized SSL socket", [&](TlsSocket& self) {
            // A retry flag left from an earlier transfer would make a real end or failure look
            // like a mere want.
            BIO_clear_flags(bio, bioRetryFlags);
            const std::optional<std::size_t> received = self.socket_.receive(buffer, length, 0);
            if (!received) {
                BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
                return 0;
            }
            if (*received == 0 && length != 0) {
                BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
                return 0;
            }
            if (count != nullptr) {
                *count = *received;
            }
            return 1;
        }));
}

int TlsSocket::BioMethod::bioWrite(
    BIO* bio, const char* data, std::size_t length, std::size_t* count)
{
    if (data == nullptr) {
        return -2;
    }
    return static_cast<int>(
        serve(bio, "attempt to write to unitialized SSL socket", [&](TlsSocket& self) {
            BIO_clear_flags(bio, bioRetryFlags);
            const std::size_t sent = self.socket_.send(data, length, 0);
            // Nothing sent is taken as a full socket, so the engine reports want-write. A partial
            // send is a success: of 100 bytes with 40 sent, the count is 40 and OpenSSL offers the
            // other 60 later.
            if (sent == 0) {
                BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
                return 0;
            }
            if (count != nullptr) {
                *count = sent;
            }
            return 1;
        }));
}

long TlsSocket::BioMethod::bioControl(BIO* bio, int command, long, void*)
{
    return serve(bio, "attempt to perform BIO control operation on unitialized SSL socket",
        [&](TlsSocket&) -> long {
            switch (command) {
            case BIO_CTRL_EOF:
                return BIO_test_flags(bio, BIO_FLAGS_IN_EOF);
            // Nothing is buffered here, so a flush has already succeeded. OpenSSL flushes during
            // the handshake and would take 0 for a failure.
            case BIO_CTRL_FLUSH:
                return 1;
            default:
                return 0;
            }
        });
}

// The queue entry makes SSL_get_error report a failure instead of a want, and lets handleSslResult
// recognise that the stored exception is the cause.
void TlsSocket::BioMethod::captureException(TlsSocket& socket) noexcept
{
    socket.bioFailure_ = std::current_exception();
    if (socket.bioFailure_) {
        ERR_new();
        ERR_set_debug(__FILE__, __LINE__, "vardune::net::TlsSocket::BioMethod::captureException");
        ERR_set_error(instance().bioErrorLibrary(), bioFailureReason, nullptr);
    }
}

TlsSocket::TlsSocket(EventSocket&& socket, SSL_CTX* context, chrono::Clock clock)
    : clock_(std::move(clock))
{
    if (context == nullptr) {
        throw std::invalid_argument(
            "internal error: attempt to create TLS socket with NULL SSL context");
    }
    ERR_clear_error();
    const BioMethod& method = BioMethod::instance();
    bio_.reset(BIO_new(method.method()));
    if (!bio_) {
        throw std::system_error(ssl::makeOpenSslErrorCode(ssl::takeOpenSslError()),
            "internal error: failed to create the BIO object for the TLS socket");
    }
    pointBioHere();
    ssl_.reset(SSL_new(context));
    if (!ssl_) {
        throw std::system_error(ssl::makeOpenSslErrorCode(ssl::takeOpenSslError()),
            "internal error: failed to create the SSL connection object for the SSL socket");
    }
    // The connection holds the BIO twice, as its read and its write side; we keep a third.
    BIO_up_ref(bio_.get());
    BIO_up_ref(bio_.get());
    SSL_set0_rbio(ssl_.get(), bio_.get());
    SSL_set0_wbio(ssl_.get(), bio_.get());
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    socket_ = std::move(socket);
    ERR_clear_error();
}

TlsSocket::TlsSocket(TlsSocket&& other) noexcept
    : wantDirection_(other.wantDirection_)
    , socket_(std::move(other.socket_))
    , bio_(std::move(other.bio_))
    , ssl_(std::move(other.ssl_))
    , clock_(other.clock_)
{
    pointBioHere();
}

TlsSocket& TlsSocket::operator=(TlsSocket&& other) noexcept
{
    if (this != &other) {
        ssl_.reset();
        bio_.reset();
        wantDirection_ = other.wantDirection_;
        socket_ = std::move(other.socket_);
        bio_ = std::move(other.bio_);
        ssl_ = std::move(other.ssl_);
        clock_ = other.clock_;
        pointBioHere();
    }
    return *this;
}

TlsSocket::~TlsSocket()
{
    // Must run while the members are alive. They are then destroyed in reverse order of
    // declaration: connection, BIO, socket.
    shutdown();
}

void TlsSocket::pointBioHere() noexcept
{
    if (bio_) {
        BIO_set_data(bio_.get(), this);
        // OpenSSL refuses to read or write through a BIO that is not marked initialised.
        BIO_set_init(bio_.get(), 1);
    }
}

// A want is not a failure: it returns normally and callers tell it from success by wantDirection_.
// Every other outcome except success throws.
void TlsSocket::handleSslResult(int error)
{
    // Taken whatever the outcome, so that no failure outlives the call that it belongs to.
    std::exception_ptr bioFailure = std::exchange(bioFailure_, nullptr);
    switch (error) {
    case SSL_ERROR_NONE:
        return;
    case SSL_ERROR_WANT_READ:
        wantDirection_ = TlsWant::Read;
        return;
    case SSL_ERROR_WANT_WRITE:
        wantDirection_ = TlsWant::Write;
        return;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        throw WithConnectionClosed<std::runtime_error>("connection is closed by the peer");
    default:
        break;
    }
    // The callback's entry comes first and OpenSSL may add its own on top, so the earliest one
    // shows whether the socket was the cause.
    const unsigned long earliest = ERR_peek_error();
    if (earliest != 0 && ERR_GET_LIB(earliest) == BioMethod::instance().bioErrorLibrary()
        && ERR_GET_REASON(earliest) == bioFailureReason && bioFailure) {
        ERR_clear_error();
        std::rethrow_exception(std::move(bioFailure));
    }
    const unsigned long code = ssl::takeOpenSslError();
    if (code == certificateVerifyFailed) {
        // The general "verify failed" code is replaced by the specific verification result, such
        // as an expired certificate. A result of 0 names no cause, so the general code is thrown.
        if (const long result = sslVerifyResult(ssl_.get()); result != 0) {
            throw std::system_error(ssl::makeVerifyResultErrorCode(result));
        }
    }
    throw std::system_error(ssl::makeOpenSslErrorCode(code));
}

template <class Call> std::size_t TlsSocket::callEngine(Call&& call)
{
    ERR_clear_error();
    // Reset first, so that None after the call means that the engine was not blocked. When
    // handleSslResult throws, the count is never returned.
    wantDirection_ = TlsWant::None;
    const SslTransfer result = call();
    handleSslResult(result.error);
    ERR_clear_error();
    return result.count;
}

std::optional<IoEvent> TlsSocket::waitForEngine(IoEvent request, const io::StopSource& stopSource,
    std::optional<std::chrono::nanoseconds> timeout, bool forHandshake)
{
    bool pending = false;
    // Without Read asked there is nothing to peek for, and after the peer's close a peek
    // would only report that close again. With nothing arrived, the peek would find nothing
    // and want to read.
    if (!forHandshake && contains(request, IoEvent::Read) && nothingToRead()) {
        wantDirection_ = TlsWant::Read;
    } else if (forHandshake || contains(request, IoEvent::Read)) {
        // Made without callEngine, which would reset wantDirection_: a successful peek leaves the
        // want of the last read or write standing for the request built below.
        ERR_clear_error();
        const SslTransfer peeked = sslPeek(ssl_.get());
        handleSslResult(peeked.error);
        ERR_clear_error();
        if (forHandshake && SSL_is_init_finished(ssl_.get())) {
            // The peek ran the handshake to its end; waiting for the client to speak first
            // could only run out the handshake's time.
            return IoEvent::Read;
        }
        if (contains(request, IoEvent::Read) && peeked.count > 0) {
            // Read is already satisfied by the decrypted byte. The poll below then runs with a
            // zero timeout, only to collect what else is ready, and Read is put back into the
            // result.
            request &= ~IoEvent::Read;
            pending = true;
        }
    }
    // The engine's need is added, never put in place of what the caller asked for: the
    // peek's own want-read would otherwise turn a wait for a blocked write into a wait for
    // the peer to send.
    if (contains(request, IoEvent::Read | IoEvent::Write) && wantDirection_ != TlsWant::None) {
        request |= wantDirection_ == TlsWant::Read ? IoEvent::Read : IoEvent::Write;
    }
    const std::optional<IoEvent> polled = socket_.poll(
        request, stopSource, pending ? std::optional(std::chrono::nanoseconds(0)) : timeout);
    if (!polled) {
        return pending ? std::optional(IoEvent::Read) : std::nullopt;
    }
    IoEvent result = *polled;
    // The engine was waiting for input and some has come. The blocked call may have been a write
    // as well as a read, so both are reported and either can be retried.
    if (wantDirection_ == TlsWant::Read && contains(result, IoEvent::Read)) {
        result |= IoEvent::Read | IoEvent::Write;
    }
    if (pending) {
        result |= IoEvent::Read;
    }
    return result;
}

std::optional<IoEvent> TlsSocket::wait(IoEvent request, const io::StopSource& stopSource,
    std::optional<std::chrono::nanoseconds> timeout)
{
    return waitForEngine(request, stopSource, timeout, false);
}

void TlsSocket::accept(const io::StopSource& stopSource, std::chrono::nanoseconds timeout)
{
    const chrono::TimePoint deadline
        = clock_() + std::chrono::duration_cast<chrono::Ticks>(timeout);
    for (;;) {
        if (clock_() >= deadline) {
            throw std::runtime_error("timeout during TLS handshake");
        }
        callEngine([this] { return SslTransfer {sslAccept(ssl_.get()), 0}; });
        if (wantDirection_ == TlsWant::None) {
            return;
        }
        // A wait that ran out goes back to the clock, which decides whether time is up: on a
        // clock moved by hand the deadline need not have come.
        const std::optional<IoEvent> result = waitForEngine(
            requestFor(wantDirection_), stopSource, chrono::timeUntil(deadline, clock_()), true);
        if (result && contains(*result, IoEvent::Stop)) {
            return;
        }
    }
}

// SSL_has_pending also counts bytes that are received but not yet decrypted, which SSL_pending
// would miss. After the peer's close this is false, so that read calls the engine and reports the
// close.
bool TlsSocket::nothingToRead() const noexcept
{
    // A read that wanted to write may have a record of the engine's own to finish.
    return ssl_ && wantDirection_ != TlsWant::Write && !socket_.mayReceive()
        && SSL_has_pending(ssl_.get()) == 0 && !peerClosed();
}

std::size_t TlsSocket::read(std::span<std::byte> buffer)
{
    // What SSL_read would find: nothing, and a want to read. A connection woken only for a
    // job so makes no call into the engine.
    if (nothingToRead()) {
        // Set as the engine would have set it, so a following wait asks for input.
        wantDirection_ = TlsWant::Read;
        return 0;
    }
    return callEngine([&] { return sslRead(ssl_.get(), buffer); });
}

std::size_t TlsSocket::write(std::span<const std::byte> data)
{
    return callEngine([&] { return sslWrite(ssl_.get(), data); });
}

std::uint64_t TlsSocket::bytesReceived() const noexcept
{
    return bio_ ? BIO_number_read(bio_.get()) : 0;
}

std::uint64_t TlsSocket::bytesSent() const noexcept
{
    return bio_ ? BIO_number_written(bio_.get()) : 0;
}

bool TlsSocket::peerClosed() const noexcept
{
    return ssl_ && (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
}

void TlsSocket::shutdown() noexcept
{
    if (!ssl_) {
        return;
    }
    try {
        const chrono::TimePoint deadline = clock_() + shutdownTimeout;
        const io::StopSource neverSignalled;
        while (clock_() < deadline) {
            wantDirection_ = TlsWant::None;
            ERR_clear_error();
            const SslShutdownResult result = sslShutdown(ssl_.get());
            if (result.outcome == SslShutdownOutcome::Done) {
                break;
            }
            if (result.outcome == SslShutdownOutcome::Pending) {
                continue;
            }
            handleSslResult(result.error);
            if (wantDirection_ == TlsWant::None) {
                break;
            }
            waitForEngine(requestFor(wantDirection_), neverSignalled,
                chrono::timeUntil(deadline, clock_()), false);
        }
    } catch (...) {
    }
    ERR_clear_error();
}

} // namespace vardune::net
