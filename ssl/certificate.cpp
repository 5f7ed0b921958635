/*
 * Turns PEM text, from memory or from a file, into an owned stack of X.509 certificates. The file
 * reader loads all the bytes and passes them to the in-memory reader. Failures to create OpenSSL's
 * own objects leave as a plain std::system_error, while absent or damaged certificates leave
 * through throwInvalidCertificate, so a caller can catch the two apart.
 */
#include "ssl/certificate.h"

#include "ssl/openssl_error.h"
#include "ssl/openssl_library.h"
#include "utils/base/display_string.h"
#include "utils/base/format.h"
#include "utils/io/file.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace vardune::ssl {
namespace {

// What the PEM reader leaves behind when it finds no further PEM block: the normal end.
constexpr unsigned long pemNoStartLine = ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE);

} // namespace

void throwInvalidCertificate(const std::system_error& error)
{
    throw WithInvalidCertificate<std::system_error>(error);
}

std::string describeCertificateSource(const std::filesystem::path& source)
{
    if (source.empty()) {
        return "PEM data";
    }
    return vformat("file \"{}\"", displayString(source));
}

X509StackPtr readCertificates(std::string_view data, const std::filesystem::path& source)
{
    initializeOpenSsl();
    ERR_clear_error();
    X509StackPtr certificates;
    // The BIO reads the caller's bytes in place. Its length is an int, and a negative one would
    // make OpenSSL use strlen, hence the cap.
    const BioPtr bio(BIO_new_mem_buf(
        data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX))));
    if (!bio) {
        throw std::system_error(makeOpenSslErrorCode(takeOpenSslError()),
            vformat("internal error: could not create OpenSSL memory buffer BIO for decoding "
                    "certificate {}",
                describeCertificateSource(source)));
    }
    while (X509* read = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        const X509Ptr certificate(read);
        if (!certificates) {
            certificates.reset(sk_X509_new_null());
        }
        if (!certificates || sk_X509_push(certificates.get(), certificate.get()) == 0) {
            throw std::system_error(makeOpenSslErrorCode(takeOpenSslError()),
                vformat("could not create certificate from {}", describeCertificateSource(source)));
        }
        // The push stored the bare pointer, and `certificate` still releases its own reference
        // after this turn; this one is the stack's. Taking it only after a successful push leaks
        // nothing on failure.
        X509_up_ref(certificate.get());
    }
    // The loop stops alike at the end of the data and at a damaged block; only the queued error
    // tells them apart. Two good certificates followed by a damaged third are thus all rejected.
    const unsigned long code = takeOpenSslError();
    if (!certificates || code != pemNoStartLine) {
        throwInvalidCertificate(std::system_error(makeOpenSslErrorCode(code),
            vformat("could not create certificate from {}", describeCertificateSource(source))));
    }
    ERR_clear_error();
    return certificates;
}

X509StackPtr readCertificatesFromFile(const std::filesystem::path& path)
{
    const std::vector<std::byte> content = io::File(path, io::File::AccessMode::read).readAll();
    return readCertificates(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), path);
}

} // namespace vardune::ssl
