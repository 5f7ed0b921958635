/*
 * Starts OpenSSL with its error texts and the flag that stops its default loading of a
 * configuration file.
 */
#include "ssl/openssl_library.h"

#include <openssl/ssl.h>

namespace vardune::ssl {

void initializeOpenSsl() noexcept
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS
            | OPENSSL_INIT_NO_LOAD_CONFIG,
        nullptr);
}

} // namespace vardune::ssl
