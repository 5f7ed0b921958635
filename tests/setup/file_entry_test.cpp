#include "setup/file_entry.h"

#include "setup/system_error.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vardune::setup {
namespace {

std::vector<std::string> writersOfSddl(const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        throwLastError("could not read the test's descriptor");
    }
    const std::unique_ptr<void, LocalFreer> owner(descriptor);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        throwLastError("could not read the test's DACL");
    }
    std::vector<std::string> texts;
    for (const Sid& writer : writersOf(dacl)) {
        texts.push_back(writer.text());
    }
    return texts;
}

// Wine keeps no DACL on a file (it maps one to the Unix mode): the judgement is checked on
// lists as the system returns them.
TEST(WritersOfTest, NamesEveryAccountThatADaclLetsChangeTheEntry)
{
    struct Case {
        const char* what;
        const wchar_t* sddl;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"read and list alone", L"D:(A;;0x1200a9;;;BU)(A;;FA;;;SY)", {"S-1-5-18"}},
        {"each right that changes it",
            L"D:(A;;WD;;;S-1-5-21-1-2-3-1001)(A;;0x4;;;BU)"
            L"(A;;0x10000;;;WD)(A;;0x80000;;;AU)(A;;0x100;;;IU)",
            {"S-1-5-21-1-2-3-1001", "S-1-5-32-545", "S-1-1-0", "S-1-5-11", "S-1-5-4"}},
        {"generic write, mapped", L"D:(A;;GW;;;BU)", {"S-1-5-32-545"}},
        {"add a subdirectory, inherited", L"D:AI(A;CIID;0x4;;;BU)", {"S-1-5-32-545"}},
        {"for children only", L"D:(A;OICIIO;FA;;;BU)", {}},
        {"a denial", L"D:(D;;FA;;;BU)", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writersOfSddl(c.sddl), c.expected) << c.what;
    }
    ASSERT_EQ(writersOf(nullptr).size(), 1u) << "no DACL at all";
    EXPECT_EQ(writersOf(nullptr)[0].text(), "S-1-1-0");
}

} // namespace
} // namespace vardune::setup
