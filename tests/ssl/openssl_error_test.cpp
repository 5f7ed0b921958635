/*
 * Pins down how codes from OpenSSL's error queue turn into std::error_code values and message
 * texts. A code is first taken from the queue, then wrapped with either the system category or an
 * OpenSSL category, which later renders the text. The queue belongs to the thread and outlives a
 * test, so tests that read it clear it first.
 */
#include "ssl/openssl_error.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <string>

namespace vardune::ssl {
namespace {

// Library 9 (PEM) shifted left by 23 bits is 0x04800000, and reason 108 adds 0x6C.
constexpr unsigned long pemNoStartLine = 0x0480006CUL;

TEST(TakeOpenSslErrorTest, TakesTheEarliestErrorAndClearsTheQueue)
{
    ERR_clear_error();
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    EXPECT_EQ(takeOpenSslError(), pemNoStartLine);
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(TakeOpenSslErrorTest, EmptyQueueGivesTheOperationFailedCode)
{
    ERR_clear_error();
    const unsigned long code = takeOpenSslError();
    // An empty queue must not give 0, because 0 would read as success once wrapped in an error
    // code.
    EXPECT_EQ(code, 0x400C0107UL);
    const std::error_code error = makeOpenSslErrorCode(code);
    EXPECT_EQ(&error.category(), &openSslErrorCategory());
    EXPECT_EQ(error.message(), "operation fail");
}

TEST(MakeOpenSslErrorCodeTest, SystemErrorsKeepTheirErrnoAndOthersTheirWholeCode)
{
    struct Case {
        const char* name;
        unsigned long code;
        std::error_code expected;
    };
    // Both system forms must come down to the bare errno: one marks it with the top bit, the other
    // with library number 2 above bit 23.
    const Case cases[] = {
        {"no error", 0, {0, std::system_category()}},
        {"system error flag", 0x80000000UL | ENOENT, {ENOENT, std::system_category()}},
        {"system library", (2UL << 23) | ECONNRESET, {ECONNRESET, std::system_category()}},
        {"PEM error", pemNoStartLine, {static_cast<int>(pemNoStartLine), openSslErrorCategory()}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makeOpenSslErrorCode(c.code), c.expected) << c.name;
    }
    EXPECT_EQ(makeVerifyResultErrorCode(X509_V_ERR_CERT_HAS_EXPIRED),
        std::error_code(X509_V_ERR_CERT_HAS_EXPIRED, verifyResultErrorCategory()));
}

TEST(ErrorCategoryTest, MessagesAreOpenSslTextsOrTheSystemText)
{
    const std::error_category& category = openSslErrorCategory();
    EXPECT_STREQ(category.name(), "OpenSSL");
    struct Case {
        const char* name;
        int value;
        std::string expected;
    };
    // Library 20 shifted by 23 bits is 0x0A000000, here with a reason that has no text. System
    // library codes reach the system category whole, not cut down to ENOENT.
    const Case cases[] = {
        {"library and reason", static_cast<int>(pemNoStartLine), "PEM routines: no start line"},
        // The alignment makes the field blank-filled, not zero-filled.
        {"unknown reason", 0x0A7FFFFF, "SSL routines: unknown OpenSSL error code  a7fffff"},
        {"system library", static_cast<int>((2UL << 23) | ENOENT),
            std::system_category().message(static_cast<int>((2UL << 23) | ENOENT))},
        {"negative", -5, std::system_category().message(-5)},
        {"zero", 0, std::system_category().message(0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(category.message(c.value), c.expected) << c.name;
    }
}

TEST(VerifyResultErrorCategoryTest, NamesTheVerificationFailure)
{
    const std::error_category& category = verifyResultErrorCategory();
    EXPECT_STREQ(category.name(), "OpenSSL.verifyResult");
    // 0 means that verification succeeded, so the failure prefix must not appear.
    EXPECT_EQ(category.message(0), std::system_category().message(0));
    EXPECT_EQ(category.message(X509_V_ERR_CERT_HAS_EXPIRED),
        "certificate verification failed: certificate has expired");
}

} // namespace
} // namespace vardune::ssl
