#pragma once

// Declared without OpenSSL's headers, so that the Windows source can include <wincrypt.h>
// before them: OpenSSL's headers then undo the names it defines that they declare.
struct ssl_ctx_st;

namespace vardune::client {

// Makes the context trust the system's CA certificates: OpenSSL's default locations on
// Linux (SSL_CERT_FILE and SSL_CERT_DIR move them), the "ROOT" store on Windows. False when
// the store cannot be used; OpenSSL's error queue may say why.
bool useSystemTrustStore(ssl_ctx_st& context);

} // namespace vardune::client
