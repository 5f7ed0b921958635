#pragma once

#include "ssl/handles.h"
#include "tests/support/temp_dir.h"

#include <openssl/obj_mac.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vardune::test {

// When a test certificate is valid, in seconds from now. By default from a minute ago for a
// year: far from expiry, so that the server has nothing to warn about.
struct TestValidity {
    long notBefore = -60;
    long notAfter = 365L * 24 * 3600;
};

// A key pair and its certificate.
struct TestCertificate {
    ssl::EvpPkeyPtr key;
    ssl::X509Ptr certificate;

    std::string certificatePem() const;
    std::string keyPem() const;
};

// An EC key on `curve` (NID_secp521r1 is what security level 5 accepts) and a certificate
// for `commonName` signed with SHA-512 by `issuer`, or self-signed when there is none.
// Certificate authorities get the CA basic constraint; others localhost as subject name.
TestCertificate makeTestCertificate(std::string_view commonName,
    const TestCertificate* issuer = nullptr, bool isCa = false, int curve = NID_secp521r1,
    const TestValidity& validity = {});

// CA -> intermediate -> server, all P-521/SHA-512.
struct TestChain {
    TestCertificate ca;
    TestCertificate intermediate;
    TestCertificate server;

    // Server, intermediate, CA: the order a server presents them in.
    std::string chainPem() const;
};

TestChain makeTestChain();

// A ready server context (our own set-up) for the chain, with its files in `directory`:
// certs/server.pem (chain) and private/server.key.
ssl::SslContextPtr makeTestServerContext(const TestChain& chain, const TempDir& directory);

// A chain and a server context for it, made once per process (P-521 key generation is not
// free) and shared by every test that only needs some server to speak TLS.
struct TestServer {
    TestChain chain = makeTestChain();
    TempDir directory;
    ssl::SslContextPtr context = makeTestServerContext(chain, directory);
};

const TestServer& sharedTestServer();

} // namespace vardune::test
