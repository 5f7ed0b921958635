#include "tests/support/tls_client.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <stdexcept>

namespace vardune::test {
namespace {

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
    SSL_CTX_set_min_proto_version(context_.get(), options.minVersion);
    SSL_CTX_set_max_proto_version(context_.get(), options.maxVersion);
    if (options.trustedCa != nullptr) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context_.get()),
            const_cast<X509*>(options.trustedCa)); // the store takes its own reference
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    }
    ssl_.reset(SSL_new(context_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1) {
        fail("SSL_new");
    }
    if (options.trustedCa != nullptr) {
        SSL_set1_host(ssl_.get(), "localhost");
    }
}

void TestTlsClient::handshake()
{
    if (SSL_connect(ssl_.get()) != 1) {
        fail("handshake");
    }
}

void TestTlsClient::write(std::string_view data)
{
    while (!data.empty()) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) != 1) {
            fail("write");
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
        if (SSL_read_ex(ssl_.get(), data.data() + done, size - done, &count) != 1) {
            fail("read");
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
        if (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &count) != 1) {
            ERR_clear_error();
            return data;
        }
        data.append(buffer, count);
    }
}

void TestTlsClient::sendCloseNotify()
{
    if (SSL_shutdown(ssl_.get()) < 0) {
        fail("shutdown");
    }
}

} // namespace vardune::test
