// The TLS operations of the application object.

#include "app/application.h"

#include "ssl/tls_context.h"

#include <stdexcept>

namespace vardune::app {

void Application::setUpTlsContext()
{
    const config::TlsFiles files = serverConfig_.checkTlsFiles();
    ssl::SslContextPtr context = ssl::createTlsContext();
    ssl::X509StackPtr certificateChain;
    ssl::X509Ptr serverCertificate;
    ssl::loadCertificateChain(*context, files.certificatePath, certificateChain, serverCertificate);
    ssl::loadPrivateKey(*context, files.privateKeyPath);

    // The previous objects are released outside the lock; connections made from the old
    // context hold references of their own and keep it.
    const std::lock_guard lock(tlsMutex_);
    std::swap(tlsContext_, context);
    std::swap(serverCertificate_, serverCertificate);
    std::swap(certificateChain_, certificateChain);
}

ssl::SslContextPtr Application::tlsContext() const
{
    const std::lock_guard lock(tlsMutex_);
    if (tlsContext_) {
        SSL_CTX_up_ref(tlsContext_.get());
    }
    return ssl::SslContextPtr(tlsContext_.get());
}

ssl::CertificateValidity Application::certificateValidity() const
{
    const std::lock_guard lock(tlsMutex_);
    if (!serverCertificate_) {
        throw std::logic_error("internal error: no server certificate is loaded");
    }
    return ssl::certificateValidity(*serverCertificate_);
}

} // namespace vardune::app
