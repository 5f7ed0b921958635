#pragma once

#include "ssl/handles.h"

#include <filesystem>

namespace vardune::ssl {

// The server context: TLS 1.3 at least, no session cache, security level 5 (which refuses
// keys weaker than 256 bits of security: P-256 and RSA below 15360 bits). Holds no
// certificate yet. Throws std::system_error with OpenSSL's code on failure.
SslContextPtr createTlsContext();

// Reads the PEM chain file, installs its first certificate as the server certificate and the
// others, in file order, as chain certificates. The stack and the server certificate are
// stored in the given owners (the previous values released first); the context takes its own
// references.
void loadCertificateChain(SSL_CTX& context, const std::filesystem::path& certificatePath,
    X509StackPtr& certificateChain, X509Ptr& serverCertificate);

// Reads the PEM private key file and installs it; it must match the server certificate.
void loadPrivateKey(SSL_CTX& context, const std::filesystem::path& privateKeyPath);

} // namespace vardune::ssl
