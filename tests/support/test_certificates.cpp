/*
 * Makes EC certificates for tests with OpenSSL and sets up a TLS server context from them.
 * makeTestChain calls makeTestCertificate three times, handing each result on as the issuer of the
 * next. makeTestServerContext writes the chain and key as PEM files and loads them back through
 * the ssl functions. sharedTestServer keeps one such set for the process.
 */
#include "tests/support/test_certificates.h"

#include "ssl/tls_context.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vardune::test {
namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(certificate, extension, -1);
    // X509_add_ext puts a copy into the certificate, so this one still has to be freed.
    X509_EXTENSION_free(extension);
}

std::string bioContents(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so it is copied into the string before the caller frees the
    // BIO.
    return {data, static_cast<std::size_t>(length)};
}

} // namespace

std::string TestCertificate::certificatePem() const
{
    const ssl::BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), certificate.get()) == 1, "PEM_write_bio_X509");
    return bioContents(bio.get());
}

std::string TestCertificate::keyPem() const
{
    const ssl::BioPtr bio(BIO_new(BIO_s_mem()));
    check(
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
    return bioContents(bio.get());
}

TestCertificate makeTestCertificate(std::string_view commonName, const TestCertificate* issuer,
    bool isCa, int curve, const TestValidity& validity)
{
    // Atomic, so that certificates made on different threads still get different serial numbers.
    static std::atomic<long> serial {1};
    TestCertificate result;
    result.key.reset(EVP_EC_gen(OBJ_nid2sn(curve)));
    check(result.key != nullptr, "EVP_EC_gen");
    result.certificate.reset(X509_new());
    X509* certificate = result.certificate.get();
    // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), validity.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate), validity.notAfter);
    X509_set_pubkey(certificate, result.key.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    const std::string cn(commonName);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself. Its subject must be filled in before this,
    // since the next step copies the name.
    X509* issuerCertificate = issuer != nullptr ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
    if (isCa) {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "CA:FALSE");
        addExtension(certificate, issuerCertificate, NID_subject_alt_name, "DNS:localhost");
    }
    // The signature covers the fields set above, so signing comes last; a change after it would
    // make the signature invalid. X509_sign returns the signature's length, hence the test for
    // more than zero.
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : result.key.get();
    check(X509_sign(certificate, signingKey, EVP_sha512()) > 0, "X509_sign");
    return result;
}

std::string TestChain::chainPem() const
{
    return server.certificatePem() + intermediate.certificatePem() + ca.certificatePem();
}

// Goes from the root down, because each certificate needs its issuer's name and key.
TestChain makeTestChain()
{
    TestChain chain;
    chain.ca = makeTestCertificate("Test Root CA", nullptr, true);
    chain.intermediate = makeTestCertificate("Test Intermediate CA", &chain.ca, true);
    chain.server = makeTestCertificate("localhost", &chain.intermediate);
    return chain;
}

ssl::SslContextPtr makeTestServerContext(const TestChain& chain, const TempDir& directory)
{
    const auto certificatePath = directory.write("certs/server.pem", chain.chainPem());
    const auto keyPath = directory.write("private/server.key", chain.server.keyPem());
    ssl::SslContextPtr context = ssl::createTlsContext();
    ssl::X509StackPtr certificateChain;
    ssl::X509Ptr serverCertificate;
    ssl::loadCertificateChain(*context, certificatePath, certificateChain, serverCertificate);
    ssl::loadPrivateKey(*context, keyPath);
    return context;
}

// The first call makes the set, and other threads calling meanwhile wait until it is ready.
// TestServer's members are initialised in the order of declaration, which context relies on, as it
// uses chain and directory.
const TestServer& sharedTestServer()
{
    static const TestServer made;
    return made;
}

} // namespace vardune::test
