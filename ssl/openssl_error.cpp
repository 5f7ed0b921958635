/*
 * Carries OpenSSL's failures into std::error_code. A caller takes the code from the thread's queue
 * with takeOpenSslError and wraps it with makeOpenSslErrorCode, which picks the category; the text
 * is looked up only when message is called. Verification results have a category of their own
 * because they are plain numbers, not packed queue codes.
 */
#include "ssl/openssl_error.h"

#include "ssl/openssl_library.h"
#include "utils/base/format.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vardune::ssl {

const char* ErrorCategory::name() const noexcept
{
    return "OpenSSL";
}

std::string ErrorCategory::message(int ev) const
{
    const auto code = static_cast<unsigned long>(ev);
    if (ev < 1 || ERR_GET_LIB(code) == ERR_LIB_SYS) {
        return std::system_category().message(ev);
    }
    // A statically linked OpenSSL has its texts only once they are loaded; an error can come
    // before anything else of the library has loaded them.
    initializeOpenSsl();
    std::string text;
    if (const char* library = ERR_lib_error_string(code)) {
        text = vformat("{}: ", library);
    }
    if (const char* reason = ERR_reason_error_string(code)) {
        text += reason;
    } else {
        text += vformat("unknown OpenSSL error code {:>8x}", code);
    }
    return text;
}

const char* VerifyResultErrorCategory::name() const noexcept
{
    return "OpenSSL.verifyResult";
}

std::string VerifyResultErrorCategory::message(int ev) const
{
    if (ev == 0) {
        return std::system_category().message(0);
    }
    return vformat("certificate verification failed: {}", X509_verify_cert_error_string(ev));
}

const std::error_category& openSslErrorCategory() noexcept
{
    // std::error_code keeps a pointer to its category and compares categories by address, so there
    // must be one instance that outlives the codes.
    static const ErrorCategory category;
    return category;
}

const std::error_category& verifyResultErrorCategory() noexcept
{
    static const VerifyResultErrorCategory category;
    return category;
}

unsigned long takeOpenSslError() noexcept
{
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    // A failure that queued nothing still gets a nonzero code; with 0, makeOpenSslErrorCode would
    // report success.
    return code == 0 ? emptyQueueErrorCode : code;
}

std::error_code makeOpenSslErrorCode(unsigned long code) noexcept
{
    if (code == 0) {
        return {0, std::system_category()};
    }
    // Both the system flag and the system library carry an errno.
    if (ERR_GET_LIB(code) == ERR_LIB_SYS) {
        return {ERR_GET_REASON(code), std::system_category()};
    }
    // The codes left here lack the system flag in the top bit, so they fit a positive int and
    // message can cast them back unchanged.
    return {static_cast<int>(code), openSslErrorCategory()};
}

std::error_code makeVerifyResultErrorCode(long result) noexcept
{
    return {static_cast<int>(result), verifyResultErrorCategory()};
}

} // namespace vardune::ssl
