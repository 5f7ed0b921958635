/*
 * Extracts the subject and validity dates of a certificate and renders times as UTC text. Dates
 * become day counts through daysFromCivil, and formatUtc runs the same arithmetic backwards, so
 * the two must change together. Both work in 400-year eras of 146097 days whose years begin in
 * March.
 */
#include "ssl/certificate_validity.h"

#include "ssl/handles.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <fmt/format.h>

#include <ctime>
#include <stdexcept>

namespace vardune::ssl {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date: timegm is not on every system.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // January and February belong to the previous year, which puts the leap day last. 2024-02-29
    // becomes year 2023, shifted month 11, day of year 365, day of era 8765 in era 5, and so day
    // 19782.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned shiftedMonth = month > 2 ? month - 3 : month + 9; // March is 0
    const unsigned dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

std::chrono::system_clock::time_point timeOf(const ASN1_TIME* time)
{
    std::tm parts {};
    // ASN1_TIME_to_tm fills in the current time for a null pointer, so null has to be refused
    // before the call.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        ERR_clear_error();
        throw std::runtime_error("the certificate has an unreadable validity date");
    }
    const auto days = daysFromCivil(parts.tm_year + 1900, static_cast<unsigned>(parts.tm_mon + 1),
        static_cast<unsigned>(parts.tm_mday));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(days * 86400 + std::int64_t {parts.tm_hour} * 3600
                + std::int64_t {parts.tm_min} * 60 + parts.tm_sec)));
}

} // namespace

CertificateValidity certificateValidity(const X509& certificate)
{
    ERR_clear_error();
    CertificateValidity validity;
    validity.notBefore = timeOf(X509_get0_notBefore(&certificate));
    validity.notAfter = timeOf(X509_get0_notAfter(&certificate));
    const BioPtr text(BIO_new(BIO_s_mem()));
    // A subject that cannot be printed stays empty instead of failing the call, unlike a bad date.
    // Dropping the MSB flag leaves non-ASCII letters as UTF-8 rather than escapes.
    if (text
        && X509_NAME_print_ex(text.get(), X509_get_subject_name(&certificate), 0,
               XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB)
            >= 0) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(text.get(), &data);
        validity.subject.assign(data, static_cast<std::size_t>(length));
    }
    ERR_clear_error();
    return validity;
}

std::string formatUtc(std::chrono::system_clock::time_point time)
{
    // Rounds down, also before 1970: one second before the epoch gives rest -1, which becomes day
    // -1 and 86399 seconds, or 23:59:59.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    auto days = seconds / 86400;
    auto rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The inverse of daysFromCivil.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing. The era's last day, 146096, becomes 145999 and so
    // year 399; a plain division by 365 would give 400.
    const unsigned yearOfEra
        = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, month, day, rest / 3600,
        rest / 60 % 60, rest % 60);
}

} // namespace vardune::ssl
