#include "setup/config_directory_setup.h"

#include "setup/system_error.h"
#include "tests/support/temp_dir.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace vardune::setup {
namespace {

std::string contents(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// What a user can do with a handle to the base directory opened while its rights let them:
// make Config\ again, with rights of their choosing, once it was moved aside.
void plantConfigDirectory(const std::filesystem::path& config)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
        throwLastError("could not read the test's descriptor");
    }
    const std::unique_ptr<void, LocalFreer> owner(descriptor);
    // Set after the making: wine makes a directory with the rights of its Unix mode.
    if (!::CreateDirectoryW(config.c_str(), nullptr)
        || !::SetFileSecurityW(config.c_str(), DACL_SECURITY_INFORMATION, descriptor)) {
        throwLastError("could not plant Config");
    }
    std::ofstream(config / L"config.json", std::ios::binary) << "planted";
}

TEST(ConfigDirectorySetupTest, MovesAsideWhatIsMadeAgainBetweenTheWalkAndTheLayout)
{
    const test::TempDir directory;
    const auto base = directory / L"Corvane Server";
    directory.write("Corvane Server/Config", "not a directory");
    std::vector<std::string> lines;
    ConfigDirectorySetup setup(base, L"CorvaneServer", "sample", [&](const std::string& line) {
        if (lines.empty()) {
            plantConfigDirectory(base / L"Config");
        }
        lines.push_back(line);
    });
    setup.run();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("it is not a directory"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("its rights let Everyone change it"), std::string::npos) << lines[1];
    EXPECT_EQ(contents(base / L"Config" / L"config.json"), "sample");
}

} // namespace
} // namespace vardune::setup
