#include "setup/account.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace vardune::setup {
namespace {

// What `sc showsid` prints for them on Windows, service or not.
TEST(ServiceSidTest, IsTheOneTheSystemDerivesFromTheName)
{
    EXPECT_EQ(Sid::ofService(L"TrustedInstaller").text(),
        "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    EXPECT_EQ(Sid::ofService(L"CorvaneServer").text(),
        "S-1-5-80-2685332391-3332482080-2457386316-85645902-1266097067");
}

TEST(ServiceSidTest, IgnoresTheCaseOfTheName)
{
    EXPECT_EQ(Sid::ofService(L"corvaneserver"), Sid::ofService(L"CorvaneServer"));
}

TEST(SidTest, CopiesCompareByValue)
{
    const Sid system = Sid::wellKnown(WinLocalSystemSid);
    EXPECT_EQ(system.text(), "S-1-5-18");
    EXPECT_EQ(Sid(system.get()), system);
    EXPECT_NE(system, Sid::wellKnown(WinBuiltinAdministratorsSid));
}

} // namespace
} // namespace vardune::setup
