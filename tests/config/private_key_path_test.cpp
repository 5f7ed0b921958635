#include "app/application.h"
#include "config/server_config.h"
#include "utils/base/display_string.h"

#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vardune::config {
namespace {

namespace fs = std::filesystem;

// The key path of "serverCertificate" against the certificate path. In both texts "@"
// stands for the configuration directory (with '/'), "~" for the same without its drive and
// "^" for its drive alone ("C:" on Windows, nothing on Linux). The directory holds
// certs/c.pem, private/k.pem and outside/k.pem, so a key path that escapes "private" would
// name a file that exists.
struct KeyCase {
    const char* name;
    std::string certificatePath;
    std::string privateKeyPath;
    std::string result; // the key found (with '/'), or the end of the error text
};

void PrintTo(const KeyCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string utf8(const fs::path& path)
{
    const auto text = path.generic_u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

class PrivateKeyPathTest : public testing::TestWithParam<KeyCase> { };

TEST_P(PrivateKeyPathTest, FollowsTheCertificatePathOrIsRejected)
{
    const auto& c = GetParam();
    const test::TempDir directory;
    directory.write("certs/c.pem", "");
    directory.write("private/k.pem", "");
    directory.write("outside/k.pem", "");
    const fs::path root = fs::absolute(directory.path());
    const auto expand = [&](const std::string& text) {
        std::string result;
        for (const char character : text) {
            if (character == '@') {
                result += utf8(root);
            } else if (character == '~') {
                result += utf8(root.root_directory() / root.relative_path());
            } else if (character == '^') {
                result += utf8(root.root_name());
            } else {
                result += character;
            }
        }
        return result;
    };
    directory.write("config.json",
        R"({"serverCertificate": {"certificatePath": ")" + expand(c.certificatePath)
            + R"(", "privateKeyPath": ")" + expand(c.privateKeyPath) + R"("}})");

    app::CommandLine commandLine;
    commandLine.configDirectories = {root};
    commandLine.configFile = root / "config.json";
    app::Application application(commandLine);
    testing::internal::CaptureStdout();
    std::string result;
    try {
        application.serverConfig().loadServerConfig(application, app::infoEvent);
        result = displayString(application.serverConfig().privateKeyPath);
    } catch (const std::exception& error) {
        result = error.what();
    }
    testing::internal::GetCapturedStdout();

    const std::string expected = expand(c.result);
    if (expected.starts_with(utf8(root))) {
        EXPECT_EQ(result, displayString(pathFromNarrow(expected)));
    } else {
        EXPECT_THAT(result, testing::EndsWith(": " + expected));
    }
}

std::vector<KeyCase> keyCases()
{
    std::vector<KeyCase> cases = {
        {"RelativeKeyIsInPrivateOfTheCertificatesDirectory", "c.pem", "k.pem", "@/private/k.pem"},
        {"BothAbsolute", "@/certs/c.pem", "@/outside/k.pem", "@/outside/k.pem"},
        {"AbsoluteKeyWithRelativeCertificate", "c.pem", "@/outside/k.pem",
            "private key path must be relative if the certificate path is relative"},
        {"RelativeKeyWithAbsoluteCertificate", "@/certs/c.pem", "k.pem",
            "private key path must be absolute if the certificate path is absolute"},
    };
#ifdef _WIN32
    // Forms that only Windows has: joined to "private", each would leave it.
    const std::vector<KeyCase> windowsCases = {
        {"RootedKeyWithoutDrive", "c.pem", "~/outside/k.pem",
            "invalid certificate private key path (missing drive letter)"},
        {"RootedKeyWithBackslash", "c.pem", R"(\\outside\\k.pem)",
            "invalid certificate private key path (missing drive letter)"},
        {"DriveRelativeKey", "c.pem", "^k.pem", "invalid certificate private key path"},
    };
    cases.insert(cases.end(), windowsCases.begin(), windowsCases.end());
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, PrivateKeyPathTest, testing::ValuesIn(keyCases()),
    [](const testing::TestParamInfo<KeyCase>& c) { return std::string(c.param.name); });

} // namespace
} // namespace vardune::config
