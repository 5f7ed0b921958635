#include "client/system_trust_store.h"

#include "utils/base/windows/system_library.h"

// Before OpenSSL's headers, which undo the names of <wincrypt.h> that they declare.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace vardune::client {

// OpenSSL does not read the system's store by itself: its certificates are copied in.
bool useSystemTrustStore(SSL_CTX& context)
{
    static const windows::SystemLibrary crypt32(L"crypt32.dll");
    const auto closeStore = crypt32.function<decltype(CertCloseStore)>("CertCloseStore");
    const auto enumerate
        = crypt32.function<decltype(CertEnumCertificatesInStore)>("CertEnumCertificatesInStore");
    const auto closer = [closeStore](void* store) { closeStore(store, 0); };
    const std::unique_ptr<void, decltype(closer)> store(
        crypt32.function<decltype(CertOpenSystemStoreW)>("CertOpenSystemStoreW")(0, L"ROOT"),
        closer);
    if (!store)
        return false;
    X509_STORE* trusted = SSL_CTX_get_cert_store(&context);
    for (const CERT_CONTEXT* certificate = enumerate(store.get(), nullptr); certificate;
         certificate = enumerate(store.get(), certificate)) {
        const unsigned char* der = certificate->pbCertEncoded;
        const std::unique_ptr<X509, decltype(&X509_free)> x509(
            d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded)), &X509_free);
        // A certificate OpenSSL cannot read, or one already added, is left out.
        if (x509)
            X509_STORE_add_cert(trusted, x509.get());
    }
    ERR_clear_error();
    return true;
}

} // namespace vardune::client
