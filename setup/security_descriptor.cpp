#include "setup/security_descriptor.h"

#include "setup/system_error.h"

namespace vardune::setup {
namespace {

BYTE aceFlags(Placement placement)
{
    switch (placement) {
    case Placement::root:
        return OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    case Placement::directoryBelowRoot:
        return OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE;
    case Placement::fileBelowRoot:
        return INHERITED_ACE;
    }
    return 0;
}

} // namespace

SecurityDescriptor::SecurityDescriptor(Sid owner)
    : owner_(std::move(owner))
{
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)
        || !::SetSecurityDescriptorOwner(&descriptor_, owner_->get(), FALSE)) {
        throwLastError("could not make a security descriptor");
    }
}

SecurityDescriptor::SecurityDescriptor(
    std::optional<Sid> owner, const std::vector<Grant>& grants, Placement placement)
    : owner_(std::move(owner))
{
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)
        || (owner_ && !::SetSecurityDescriptorOwner(&descriptor_, owner_->get(), FALSE))) {
        throwLastError("could not make a security descriptor");
    }
    // An allowed entry ends in its SID, whose first DWORD is the entry's SidStart.
    constexpr DWORD entrySize = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    DWORD size = sizeof(ACL);
    for (const Grant& grant : grants) {
        size += entrySize + ::GetLengthSid(grant.account.get());
    }
    acl_.resize(size);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, size, ACL_REVISION)) {
        throwLastError("could not make an access control list");
    }
    for (const Grant& grant : grants) {
        if (!::AddAccessAllowedAceEx(
                acl, ACL_REVISION, aceFlags(placement), grant.access, grant.account.get())) {
            throwLastError("could not add to an access control list");
        }
    }
    // A root's list is its own; below it, the entries are known to have come from above.
    const SECURITY_DESCRIPTOR_CONTROL control = placement == Placement::root
        ? SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED
        : SE_DACL_AUTO_INHERITED;
    if (!::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)
        || !::SetSecurityDescriptorControl(
            &descriptor_, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, control)) {
        throwLastError("could not set the access control list of a security descriptor");
    }
}

PSECURITY_DESCRIPTOR SecurityDescriptor::get() const noexcept
{
    return const_cast<SECURITY_DESCRIPTOR*>(&descriptor_);
}

SECURITY_INFORMATION SecurityDescriptor::parts() const noexcept
{
    return (owner_ ? OWNER_SECURITY_INFORMATION : 0)
        | (acl_.empty() ? 0 : DACL_SECURITY_INFORMATION);
}

} // namespace vardune::setup
