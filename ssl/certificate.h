#pragma once

#include "ssl/handles.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vardune::ssl {

class Certificate {
public:
    // Marker base of every error about unreadable certificate data.
    class InvalidCertificateError { };
};

template <class E>
class WithInvalidCertificate : public E, public Certificate::InvalidCertificateError {
public:
    explicit WithInvalidCertificate(const E& error)
        : E(error)
    {
    }
};

[[noreturn]] void throwInvalidCertificate(const std::system_error& error);

// "file \"<path>\"", or "PEM data" for an empty path (data that came from memory).
std::string describeCertificateSource(const std::filesystem::path& source);

// Every PEM certificate of the data, in order; never empty. Throws WithInvalidCertificate of
// std::system_error when there is none or one is damaged. `source` is used in messages only.
X509StackPtr readCertificates(std::string_view data, const std::filesystem::path& source);

// readCertificates on the whole file. An unreadable file throws std::system_error with errno.
X509StackPtr readCertificatesFromFile(const std::filesystem::path& path);

} // namespace vardune::ssl
