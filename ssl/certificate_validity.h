#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>

namespace vardune::ssl {

// What an operator needs to know of the server certificate: whom it names and when it is
// valid.
struct CertificateValidity {
    std::string subject; // one line, RFC 2253 order: "CN=localhost,O=..."
    std::chrono::system_clock::time_point notBefore;
    std::chrono::system_clock::time_point notAfter;
};

// Throws std::runtime_error when a validity date cannot be read.
CertificateValidity certificateValidity(const X509& certificate);

// "2027-01-18 12:00:00 UTC".
std::string formatUtc(std::chrono::system_clock::time_point time);

} // namespace vardune::ssl
