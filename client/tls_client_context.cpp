#include "client/tls_client_context.h"

#include "client/client.h"
#include "client/system_trust_store.h"
#include "ssl/openssl_library.h"
#include "utils/base/display_string.h"
#include "utils/base/format.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace vardune::client {
namespace {

// Returns the text of the oldest queued error and empties the queue, so a second call in a row
// gives "unknown TLS error".
std::string takeErrorText()
{
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown TLS error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

bool isIpAddress(const std::string& name)
{
    const std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> address(
        a2i_IPADDRESS(name.c_str()), &ASN1_OCTET_STRING_free);
    // A host name is an ordinary answer here, so whatever a failed parse queued must not surface
    // in a later message.
    ERR_clear_error();
    return address != nullptr;
}

} // namespace

ssl::SslContextPtr makeTlsClientContext(
    const std::filesystem::path& caFile, const std::filesystem::path& caPath)
{
    ssl::initializeOpenSsl();
    ERR_clear_error();
    ssl::SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context)
        throw TlsError(vformat("could not create the TLS context: {}", takeErrorText()));
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1)
        throw TlsError(vformat("could not require TLS 1.3: {}", takeErrorText()));
    if (caFile.empty() && caPath.empty()) {
        if (!useSystemTrustStore(*context))
            throw TlsError(vformat("could not use the system's trust store: {}", takeErrorText()));
    } else {
        // Checked here: OpenSSL takes a directory given as a file, or a missing directory,
        // without a complaint that says so.
        std::error_code ignored;
        if (!caFile.empty() && std::filesystem::is_directory(caFile, ignored))
            throw TlsError(
                vformat("\"{}\" is a directory: give it with --ca-path", displayString(caFile)));
        if (!caPath.empty() && !std::filesystem::is_directory(caPath, ignored))
            throw TlsError(vformat("\"{}\" is not a directory", displayString(caPath)));
        const std::string file = caFile.empty() ? std::string() : displayString(caFile);
        const std::string path = caPath.empty() ? std::string() : displayString(caPath);
        if (SSL_CTX_load_verify_locations(context.get(), file.empty() ? nullptr : file.c_str(),
                path.empty() ? nullptr : path.c_str())
            != 1) {
            throw TlsError(vformat("could not load CA certificates from \"{}\": {}",
                file.empty() ? path : file, takeErrorText()));
        }
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    ERR_clear_error();
    return context;
}

net::TlsSocket connectTls(SSL_CTX& context, network::Socket&& socket, const std::string& serverName,
    std::chrono::milliseconds timeout)
{
    ERR_clear_error();
    net::TlsSocket tls(net::EventSocket(std::move(socket)), &context, chrono::now);
    SSL* ssl = tls.ssl();
    SSL_set_connect_state(ssl);
    if (isIpAddress(serverName)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) != 1)
            throw TlsError(vformat("invalid server address \"{}\"", serverName));
    } else {
        // SSL_set_tlsext_host_name, without the macro's cast.
        if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                const_cast<char*>(serverName.c_str()))
                != 1
            || SSL_set1_host(ssl, serverName.c_str()) != 1)
            throw TlsError(vformat("invalid server name \"{}\"", serverName));
    }
    try {
        // The handshake driver runs whichever side the connection was set to.
        const io::StopSource neverStopped;
        tls.accept(neverStopped, timeout);
    } catch (const std::exception& error) {
        const long verifyResult = SSL_get_verify_result(ssl);
        if (verifyResult == X509_V_ERR_HOSTNAME_MISMATCH
            || verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            throw ServerNameError(
                vformat("the server certificate is not valid for \"{}\"", serverName));
        }
        if (verifyResult != X509_V_OK) {
            throw CertificateError(vformat("the server certificate was not accepted: {}",
                X509_verify_cert_error_string(verifyResult)));
        }
        throw TlsError(vformat("TLS handshake failed: {}", error.what()));
    }
    ERR_clear_error();
    return tls;
}

} // namespace vardune::client
