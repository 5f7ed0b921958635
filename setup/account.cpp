#include "setup/account.h"

#include "setup/system_error.h"
#include "utils/base/format.h"
#include "utils/base/windows/handle.h"
#include "utils/base/windows/system_library.h"
#include "utils/base/windows/text.h"

#include <windows.h>

#include <bcrypt.h>
#include <lm.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

namespace vardune::setup {
namespace {

void checkStatus(NTSTATUS status, const char* what)
{
    if (!BCRYPT_SUCCESS(status)) {
        throw std::system_error(static_cast<int>(status), std::system_category(), what);
    }
}

std::array<unsigned char, 20> sha1(std::span<const unsigned char> data)
{
    static const windows::SystemLibrary bcrypt(L"bcrypt.dll");
    const auto closeAlgorithm
        = bcrypt.function<decltype(::BCryptCloseAlgorithmProvider)>("BCryptCloseAlgorithmProvider");
    const auto destroyHash = bcrypt.function<decltype(::BCryptDestroyHash)>("BCryptDestroyHash");
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    checkStatus(bcrypt.function<decltype(::BCryptOpenAlgorithmProvider)>(
                    "BCryptOpenAlgorithmProvider")(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0),
        "could not open SHA-1");
    const auto algorithmCloser = [closeAlgorithm](void* opened) { closeAlgorithm(opened, 0); };
    const std::unique_ptr<void, decltype(algorithmCloser)> algorithmOwner(
        algorithm, algorithmCloser);
    BCRYPT_HASH_HANDLE hash = nullptr;
    checkStatus(bcrypt.function<decltype(::BCryptCreateHash)>("BCryptCreateHash")(
                    algorithm, &hash, nullptr, 0, nullptr, 0, 0),
        "could not start a SHA-1 hash");
    const std::unique_ptr<void, decltype(destroyHash)> hashOwner(hash, destroyHash);
    checkStatus(bcrypt.function<decltype(::BCryptHashData)>("BCryptHashData")(hash,
                    const_cast<unsigned char*>(data.data()), static_cast<ULONG>(data.size()), 0),
        "could not hash");
    std::array<unsigned char, 20> digest {};
    checkStatus(bcrypt.function<decltype(::BCryptFinishHash)>("BCryptFinishHash")(
                    hash, digest.data(), digest.size(), 0),
        "could not hash");
    return digest;
}

// "DOMAIN\name" and the kind of account, or nothing for a SID the system cannot name.
std::optional<std::pair<std::wstring, SID_NAME_USE>> accountName(PSID sid)
{
    std::array<wchar_t, 256> name {};
    std::array<wchar_t, 256> domain {};
    DWORD nameSize = name.size();
    DWORD domainSize = domain.size();
    SID_NAME_USE use {};
    if (!::LookupAccountSidW(
            nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use)) {
        return std::nullopt;
    }
    return std::pair {domainSize == 0 ? std::wstring(name.data())
                                      : std::wstring(domain.data()) + L'\\' + name.data(),
        use};
}

} // namespace

Sid::Sid(const void* sid)
    : bytes_(static_cast<const unsigned char*>(sid),
        static_cast<const unsigned char*>(sid) + ::GetLengthSid(const_cast<void*>(sid)))
{
}

Sid Sid::wellKnown(int type)
{
    Sid sid;
    sid.bytes_.resize(SECURITY_MAX_SID_SIZE);
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (!::CreateWellKnownSid(
            static_cast<WELL_KNOWN_SID_TYPE>(type), nullptr, sid.bytes_.data(), &size)) {
        throwLastError("could not make a well-known security identifier");
    }
    sid.bytes_.resize(size);
    return sid;
}

// S-1-5-80- and the SHA-1 of the upper-case name in UTF-16LE, read as five little-endian
// numbers.
Sid Sid::ofService(std::wstring_view name)
{
    std::wstring upper(name.size(), L'\0');
    if (!name.empty()
        && ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
               static_cast<int>(name.size()), upper.data(), static_cast<int>(upper.size()), nullptr,
               nullptr, 0)
            == 0) {
        throwLastError("could not upper-case the service name");
    }
    const auto digest = sha1(
        {reinterpret_cast<const unsigned char*>(upper.data()), upper.size() * sizeof(wchar_t)});
    std::array<DWORD, 5> parts {};
    std::memcpy(parts.data(), digest.data(), digest.size());
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID allocated = nullptr;
    if (!::AllocateAndInitializeSid(&authority, 6, SECURITY_SERVICE_ID_BASE_RID, parts[0], parts[1],
            parts[2], parts[3], parts[4], 0, 0, &allocated)) {
        throwLastError("could not make the service's security identifier");
    }
    const Sid sid(allocated);
    ::FreeSid(allocated);
    return sid;
}

void* Sid::get() const noexcept
{
    return const_cast<unsigned char*>(bytes_.data());
}

std::string Sid::text() const
{
    wchar_t* converted = nullptr;
    if (!::ConvertSidToStringSidW(get(), &converted)) {
        throwLastError("could not show a security identifier");
    }
    const std::unique_ptr<wchar_t, LocalFreer> owner(converted);
    return windows::narrowFromWide(converted);
}

std::string Sid::displayName() const
{
    const auto account = accountName(get());
    return account ? windows::narrowFromWide(account->first) : text();
}

bool Sid::isAdministratorAccount() const
{
    const auto account = accountName(get());
    const auto administrators = accountName(wellKnown(WinBuiltinAdministratorsSid).get());
    if (!account || account->second != SidTypeUser || !administrators) {
        return false;
    }
    // Local groups go by their names, which the system translates: the group's own here.
    const std::wstring_view group
        = std::wstring_view(administrators->first).substr(administrators->first.find(L'\\') + 1);
    static const windows::SystemLibrary netapi32(L"netapi32.dll");
    const auto freeBuffer = netapi32.function<decltype(::NetApiBufferFree)>("NetApiBufferFree");
    LOCALGROUP_USERS_INFO_0* groups = nullptr;
    DWORD count = 0;
    DWORD total = 0;
    const NET_API_STATUS status = netapi32.function<decltype(::NetUserGetLocalGroups)>(
        "NetUserGetLocalGroups")(nullptr, account->first.c_str(), 0, LG_INCLUDE_INDIRECT,
        reinterpret_cast<BYTE**>(&groups), MAX_PREFERRED_LENGTH, &count, &total);
    const std::unique_ptr<void, decltype(freeBuffer)> groupsOwner(groups, freeBuffer);
    if (status != NERR_Success) {
        return false;
    }
    return std::any_of(groups, groups + count, [&](const LOCALGROUP_USERS_INFO_0& found) {
        return ::CompareStringOrdinal(
                   found.lgrui0_name, -1, group.data(), static_cast<int>(group.size()), TRUE)
            == CSTR_EQUAL;
    });
}

void enablePrivileges(std::initializer_list<const wchar_t*> names)
{
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(
            ::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &opened)) {
        throwLastError("could not open the process token");
    }
    const windows::Handle token(opened);
    for (const wchar_t* name : names) {
        TOKEN_PRIVILEGES privileges {1, {{{}, SE_PRIVILEGE_ENABLED}}};
        if (!::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)
            || !::AdjustTokenPrivileges(
                token.get(), FALSE, &privileges, sizeof privileges, nullptr, nullptr)) {
            throwLastError("could not enable a privilege");
        }
        // Success, and yet not held.
        if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
            throw std::runtime_error(
                vformat("the account lacks the privilege {}", windows::narrowFromWide(name)));
        }
    }
}

bool isAdministrator()
{
    const Sid administrators = Sid::wellKnown(WinBuiltinAdministratorsSid);
    BOOL member = FALSE;
    if (!::CheckTokenMembership(nullptr, administrators.get(), &member)) {
        throwLastError("could not read the process token");
    }
    return member != FALSE;
}

} // namespace vardune::setup
