// The TLS operations of the application object.

#include "app/application.h"

#include "ssl/tls_context.h"

namespace vardune::app {

// Creates the context first because both loaders dereference it. The certificate goes in before
// the key, since OpenSSL checks a new key against the certificate already installed.
void Application::setUpTlsContext()
{
    tlsContext_ = ssl::createTlsContext();
    loadCertificateChain();
    loadPrivateKey();
}

void Application::loadCertificateChain()
{
    const config::TlsFiles files = serverConfig_.checkTlsFiles();
    ssl::loadCertificateChain(
        *tlsContext_, files.certificatePath, certificateChain_, serverCertificate_);
}

void Application::loadPrivateKey()
{
    const config::TlsFiles files = serverConfig_.checkTlsFiles();
    ssl::loadPrivateKey(*tlsContext_, files.privateKeyPath);
}

} // namespace vardune::app
