#pragma once

#include "setup/account.h"

#include <windows.h>

#include <optional>
#include <vector>

namespace vardune::setup {

// What one account may do (FILE_ALL_ACCESS, FILE_GENERIC_READ, ...).
struct Grant {
    Sid account;
    ACCESS_MASK access;
};

// Where an object sits in a tree whose rights are set at a few roots: a root keeps none of
// its parent's rights (a protected DACL) and passes its own on; everything below holds the
// rights of its root, marked inherited, as the system itself would have propagated them.
enum class Placement { root, directoryBelowRoot, fileBelowRoot };

// An absolute security descriptor for SetKernelObjectSecurity or a creating call.
class SecurityDescriptor {
public:
    // A DACL built from the grants of the object's root, and an owner (or none: the object's
    // stays).
    SecurityDescriptor(
        std::optional<Sid> owner, const std::vector<Grant>& grants, Placement placement);
    // An owner alone: an object made with it inherits its parent's DACL.
    explicit SecurityDescriptor(Sid owner);
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

    // Points into the object: valid while it lives.
    PSECURITY_DESCRIPTOR get() const noexcept;
    // What of it SetKernelObjectSecurity is to set: the owner, the DACL, or both.
    SECURITY_INFORMATION parts() const noexcept;

private:
    std::optional<Sid> owner_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_ {};
};

} // namespace vardune::setup
