#include "tests/support/tls_client.h"

#include "tests/support/loopback.h"
#include "tests/support/test_certificates.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>

namespace vardune::test {
namespace {

// Every blocking call gives up after this long, so that a server side that never answers
// fails the test instead of stalling it.
constexpr timeval ioTimeout {10, 0};
// The socket buffers of the connections made for the tests.
constexpr int smallBuffer = 128 * 1024;

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure does not
// show a stale one.
[[noreturn]] void fail(const char* what)
{
    std::string text = std::string("test TLS client: ") + what;
    if (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

// A failed call that only had to wait longer: the timeout of the socket ran out.
[[noreturn]] void failCall(SSL* ssl, int result, const char* what)
{
    // SSL_get_error judges the failed call by its result and the thread's error queue, so no other
    // OpenSSL call may come in between.
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        throw std::runtime_error(std::string("test TLS client: ") + what + ": waited "
            + std::to_string(ioTimeout.tv_sec) + " s in vain for the server");
    }
    fail(what);
}

TlsLoopback establish(network::Socket&& serverSide, UniqueFd&& clientSide,
    const io::StopSource& stop, const chrono::Clock& clock)
{
    ::setsockopt(serverSide.native(), SOL_SOCKET, SO_SNDBUF, &smallBuffer, sizeof smallBuffer);
    const int serverFd = serverSide.native();
    auto client = std::make_unique<TestTlsClient>(std::move(clientSide));
    auto handshake = std::async(std::launch::async, [&client] { client->handshake(); });
    net::TlsSocket server(
        net::EventSocket(std::move(serverSide)), sharedTestServer().context.get(), clock);
    server.accept(stop, std::chrono::seconds(5));
    handshake.get();
    return TlsLoopback {std::move(server), serverFd, std::move(client)};
}

} // namespace

TestTlsClient::TestTlsClient(UniqueFd&& socket)
    : TestTlsClient(std::move(socket), Options {})
{
}

TestTlsClient::TestTlsClient(UniqueFd&& socket, const Options& options)
    : socket_(std::move(socket))
    , context_(SSL_CTX_new(TLS_client_method()))
{
    if (!context_) {
        fail("SSL_CTX_new");
    }
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &ioTimeout, sizeof ioTimeout);
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &ioTimeout, sizeof ioTimeout);
    SSL_CTX_set_min_proto_version(context_.get(), options.minVersion);
    SSL_CTX_set_max_proto_version(context_.get(), options.maxVersion);
    if (options.trustedCa != nullptr) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context_.get()),
            const_cast<X509*>(options.trustedCa)); // the store takes its own reference
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    }
    ssl_.reset(SSL_new(context_.get()));
    // SSL_set_fd does not take over the descriptor: socket_ still closes it.
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1) {
        fail("SSL_new");
    }
    // Verification alone accepts any server certificate the CA vouches for; this also demands the
    // name.
    if (options.trustedCa != nullptr) {
        SSL_set1_host(ssl_.get(), "localhost");
    }
}

void TestTlsClient::handshake()
{
    if (const int result = SSL_connect(ssl_.get()); result != 1) {
        failCall(ssl_.get(), result, "handshake");
    }
}

void TestTlsClient::write(std::string_view data)
{
    while (!data.empty()) {
        std::size_t written = 0;
        if (const int result = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
            result != 1) {
            failCall(ssl_.get(), result, "write");
        }
        data.remove_prefix(written);
    }
}

std::string TestTlsClient::read(std::size_t size)
{
    std::string data(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        std::size_t count = 0;
        if (const int result = SSL_read_ex(ssl_.get(), data.data() + done, size - done, &count);
            result != 1) {
            failCall(ssl_.get(), result, "read");
        }
        done += count;
    }
    return data;
}

std::string TestTlsClient::readToEnd()
{
    std::string data;
    char buffer[16384];
    for (;;) {
        std::size_t count = 0;
        // A close notification, the end of TCP and a timeout look alike here. The queue is emptied
        // so that the next call starts without old errors.
        if (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &count) != 1) {
            ERR_clear_error();
            return data;
        }
        data.append(buffer, count);
    }
}

void TestTlsClient::sendCloseNotify()
{
    // Zero is no failure: it means that our notification went out and the peer's has not come yet.
    if (SSL_shutdown(ssl_.get()) < 0) {
        fail("shutdown");
    }
}

TlsLoopback makeTlsLoopback(const io::StopSource& stop, const chrono::Clock& clock)
{
    LoopbackPair pair = makeLoopbackPair();
    ::setsockopt(pair.client.get(), SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
    return establish(std::move(pair.server), std::move(pair.client), stop, clock);
}

TlsLoopback makeTlsSocketPair(const io::StopSource& stop, const chrono::Clock& clock)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::system_error(errno, std::system_category(), "socketpair");
    }
    return establish(network::Socket(ends[0]), UniqueFd(ends[1]), stop, clock);
}

} // namespace vardune::test
