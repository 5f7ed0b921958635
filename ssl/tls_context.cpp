#include "ssl/tls_context.h"

#include "ssl/certificate.h"
#include "ssl/openssl_error.h"
#include "ssl/openssl_library.h"
#include "utils/base/display_string.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <system_error>

namespace vardune::ssl {
namespace {

[[noreturn]] void throwOpenSslError(const char* message)
{
    throw std::system_error(makeOpenSslErrorCode(takeOpenSslError()), message);
}

} // namespace

SslContextPtr createTlsContext()
{
    initializeOpenSsl();
    ERR_clear_error();
    SslContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        throwOpenSslError("internal error: could not create OpenSSL context");
    }
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1) {
        throwOpenSslError("internal error: failed to set the minimum TLS protocol version");
    }
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    // Without a session cache nothing is resumed, so session tickets would only cost each
    // handshake their encryption and sending.
    if (SSL_CTX_set_num_tickets(context.get(), 0) != 1) {
        throwOpenSslError("internal error: failed to switch session tickets off");
    }
    // Connections idle most of their life; their record buffers go back between records.
    SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
    // A client that ends its side with a TCP FIN and no close notification ends normally,
    // without a fatal alert, and still gets the answers to what it sent before.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_security_level(context.get(), 5);
    ERR_clear_error();
    return context;
}

void loadCertificateChain(SSL_CTX& context, const std::filesystem::path& certificatePath,
    X509StackPtr& certificateChain, X509Ptr& serverCertificate)
{
    ERR_clear_error();
    certificateChain = readCertificatesFromFile(certificatePath);
    X509* first = sk_X509_value(certificateChain.get(), 0);
    X509_up_ref(first);
    serverCertificate.reset(first);
    if (SSL_CTX_use_certificate(&context, serverCertificate.get()) != 1) {
        throwOpenSslError("failed to add the target certificate to the context");
    }
    const int count = sk_X509_num(certificateChain.get());
    for (int index = 1; index < count; ++index) {
        if (SSL_CTX_add1_chain_cert(&context, sk_X509_value(certificateChain.get(), index)) != 1) {
            throwOpenSslError("failed to add the CA certificate to the certificate chain");
        }
    }
    ERR_clear_error();
}

void loadPrivateKey(SSL_CTX& context, const std::filesystem::path& privateKeyPath)
{
    ERR_clear_error();
    const BioPtr bio(BIO_new_file(displayString(privateKeyPath).c_str(), "r"));
    if (!bio) {
        throwOpenSslError("failed to load server private key, wrong key format");
    }
    const EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (SSL_CTX_use_PrivateKey(&context, key.get()) != 1) {
        throwOpenSslError("failed to load the key or key/certificate mismatch");
    }
    ERR_clear_error();
}

} // namespace vardune::ssl
