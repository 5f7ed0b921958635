#pragma once

#include <string>
#include <system_error>

namespace vardune::ssl {

// Codes of OpenSSL's error queue, as std::error_code values. Its message is OpenSSL's
// library name and reason text for the code.
class ErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int ev) const override;
};

// Results of X.509 certificate verification (X509_V_*).
class VerifyResultErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int ev) const override;
};

const std::error_category& openSslErrorCategory() noexcept;
const std::error_category& verifyResultErrorCategory() noexcept;

// What a failure with an empty error queue reports: library ERR_LIB_USER, reason
// ERR_R_OPERATION_FAIL.
inline constexpr unsigned long emptyQueueErrorCode = 0x400C0107UL;

// Takes the earliest error of the calling thread's queue and clears the queue; an empty
// queue gives emptyQueueErrorCode. Call it right after the failing OpenSSL call.
unsigned long takeOpenSslError() noexcept;

// 0 is success in the system category; system errors keep their errno in the system
// category; everything else is the whole code in ErrorCategory.
std::error_code makeOpenSslErrorCode(unsigned long code) noexcept;
std::error_code makeVerifyResultErrorCode(long result) noexcept;

} // namespace vardune::ssl
