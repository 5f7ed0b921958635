#pragma once

namespace vardune::ssl {

/// Initialises OpenSSL, with its error texts, before anything else of it runs. On Windows
/// no configuration file is read: its place (or OPENSSL_CONF) may be one that any user can
/// create, and a configuration can make the library load a DLL. On Linux the system's
/// configuration applies, as administrators there expect.
/// Any thread may call it, any number of times; only the first call counts. A failure shows
/// in the OpenSSL call that follows it.
void initializeOpenSsl() noexcept;

} // namespace vardune::ssl
