#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::setup {

// A security identifier, held by value.
class Sid {
public:
    // One of the system's own accounts or groups (a WELL_KNOWN_SID_TYPE: SYSTEM, the
    // Administrators, the Users).
    static Sid wellKnown(int type);
    // The virtual account NT SERVICE\<name>, computed from the name as the system computes
    // it, so that it can be granted rights before the service exists.
    static Sid ofService(std::wstring_view name);

    // A copy of the identifier that `sid` (a PSID) points to.
    explicit Sid(const void* sid);

    // The PSID of the calls that take one; valid while the object lives.
    void* get() const noexcept;
    // "S-1-5-18".
    std::string text() const;
    // "DOMAIN\name" where the system knows the account, its text otherwise.
    std::string displayName() const;
    // Whether it is a user account in the local Administrators group, directly or through
    // other groups. False also when the system cannot tell (no domain controller answers).
    bool isAdministratorAccount() const;

    friend bool operator==(const Sid&, const Sid&) = default;

private:
    Sid() = default;

    std::vector<unsigned char> bytes_;
};

// Turns on privileges of the process token by name ("SeBackupPrivilege"...); fails when the
// token does not hold one of them.
void enablePrivileges(std::initializer_list<const wchar_t*> names);

// Whether the process token holds the Administrators group, enabled.
bool isAdministrator();

} // namespace vardune::setup
