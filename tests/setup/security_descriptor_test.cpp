#include "setup/security_descriptor.h"

#include "setup/config_directory_setup.h"
#include "setup/system_error.h"
#include "utils/base/windows/text.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vardune::setup {
namespace {

std::string sddl(const SecurityDescriptor& descriptor)
{
    wchar_t* text = nullptr;
    EXPECT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get(),
        SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::unique_ptr<wchar_t, LocalFreer> owner(text);
    return text ? windows::narrowFromWide(text) : std::string();
}

const std::string service = "S-1-5-80-2685332391-3332482080-2457386316-85645902-1266097067";

// Wine keeps no DACL on a file (it maps one to the Unix mode): the tree's rights are read
// here, as the descriptors that the setup hands to the system.
TEST(SecurityDescriptorTest, HoldsTheTreesRightsWhereEachPartOfItSits)
{
    const TreeRights rights = TreeRights::forService(L"CorvaneServer");
    const Sid administrators = Sid::wellKnown(WinBuiltinAdministratorsSid);
    struct Case {
        const char* what;
        std::optional<Sid> owner;
        const std::vector<Grant>& grants;
        Placement placement;
        std::string expected;
    };
    const Case cases[] = {
        {"the base directory: protected, passed on, owned by the Administrators", administrators,
            rights.shared, Placement::root,
            "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;" + service
                + ")(A;OICI;0x1200a9;;;BU)"},
        {"a directory below it: inherited, passed on", std::nullopt, rights.shared,
            Placement::directoryBelowRoot,
            "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;" + service
                + ")(A;OICIID;0x1200a9;;;BU)"},
        {"private\\: protected, the Users left out", std::nullopt, rights.secret, Placement::root,
            "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;" + service + ")"},
        {"the key: inherited from private\\", std::nullopt, rights.secret, Placement::fileBelowRoot,
            "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FR;;;" + service + ")"},
        {"what is moved aside: the administrators' alone", administrators, rights.aside,
            Placement::root, "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
    };
    for (const Case& c : cases) {
        const SecurityDescriptor descriptor(c.owner, c.grants, c.placement);
        EXPECT_EQ(sddl(descriptor), c.expected) << c.what;
        EXPECT_EQ(descriptor.parts(),
            DACL_SECURITY_INFORMATION | (c.owner ? OWNER_SECURITY_INFORMATION : 0))
            << c.what;
    }
}

TEST(SecurityDescriptorTest, OfAnOwnerAloneLeavesTheDaclToInheritance)
{
    const SecurityDescriptor descriptor(Sid::wellKnown(WinBuiltinAdministratorsSid));
    EXPECT_EQ(sddl(descriptor), "O:BA");
    EXPECT_EQ(descriptor.parts(), static_cast<SECURITY_INFORMATION>(OWNER_SECURITY_INFORMATION));
}

} // namespace
} // namespace vardune::setup
