#include "ssl/certificate_validity.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace vardune::test {
namespace {

struct FailedStart {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // relative path, content
    std::vector<std::string> arguments; // after the program name
    std::string standardOutput;
    std::string standardError;
};

// GoogleTest finds this overload through the argument's namespace and shows the row's name in
// place of a dump of its members.
void PrintTo(const FailedStart& c, std::ostream* stream)
{
    *stream << c.name;
}

// In every text, "@" stands for the test's directory.
std::string expand(const std::string& text, const TempDir& dir)
{
    std::string result;
    for (const char c : text) {
        result += c == '@' ? dir.path().native() : std::string(1, c);
    }
    return result;
}

class ConfigurationFaultTest : public testing::TestWithParam<FailedStart> { };

// Keep the user's and the machine's own configuration out of the search.
ServerProcessOptions isolatedSearch(const TempDir& dir)
{
    ServerProcessOptions options;
    options.environment = {{"XDG_CONFIG_HOME", (dir / "base1").native()},
        {"XDG_CONFIG_DIRS", (dir / "base2").native()}};
    return options;
}

TEST_P(ConfigurationFaultTest, EndsTheStartAndTheCheckWithAFatalErrorAndExitCodeOne)
{
    const auto& c = GetParam();
    TempDir dir;
    dir.makeDirectory("d");
    for (const auto& [path, content] : c.files) {
        dir.write(path, expand(content, dir));
    }
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "-CheckConfig" : "start");
        std::vector<std::string> arguments;
        if (check)
            arguments.push_back("-CheckConfig");
        for (const auto& argument : c.arguments) {
            arguments.push_back(expand(argument, dir));
        }
        ServerProcess server(arguments, isolatedSearch(dir));
        EXPECT_EQ(server.waitForExit(), 1);
        EXPECT_EQ(server.output(Stream::standardOutput), expand(c.standardOutput, dir));
        EXPECT_EQ(server.output(Stream::standardError), expand(c.standardError, dir));
    }
}

// Expected even for a malformed file, as the server names the file before it reports the fault in
// it.
const std::string usingConfig = "Using configuration file \"@/d/config.json\"\n";

// Positions are line:column, counted from 1, and point at the offending token. In the first row
// the opening brace of the inner object is column 23, the name "certificatePath" takes 24 to 40,
// and its value starts at 43. In the malformed file the comma is column 11, so the error is at the
// closing brace, 12. The relative key is reported at its own value, column 42, although the
// absolute certificate path that makes it wrong comes later in the file.
INSTANTIATE_TEST_SUITE_P(Binary, ConfigurationFaultTest,
    testing::Values(
        FailedStart {"CertificateFoundInNoConfigurationDirectory",
            {{"d/config.json",
                R"({"serverCertificate": {"certificatePath": "c.pem", "privateKeyPath": "k.pem"}})"}},
            {"-ConfigDir", "@/d"}, usingConfig,
            "FATAL ERROR: @/d/config.json:1:43: could not find certificate file \"c.pem\"\n"},
        FailedStart {"UnknownParameter", {{"d/config.json", "{\n  \"Port\": 1\n}"}},
            {"-ConfigDir", "@/d"}, usingConfig,
            "FATAL ERROR: @/d/config.json:2:3: unknown parameter \"Port\"\n"},
        FailedStart {"MalformedFile", {{"d/config.json", "{\"port\": 1,}"}}, {"-ConfigDir", "@/d"},
            usingConfig,
            "FATAL ERROR: @/d/config.json:1:12: expected a member name in double quotes\n"},
        FailedStart {"RelativeKeyBesideAbsoluteCertificate",
            {{"d/c.pem", ""},
                {"d/config.json",
                    R"({"serverCertificate": {"privateKeyPath": "k.pem", "certificatePath": "@/d/c.pem"}})"}},
            {"-ConfigDir", "@/d"}, usingConfig,
            "FATAL ERROR: @/d/config.json:1:42: private key path must be absolute if the "
            "certificate path is absolute\n"},
        FailedStart {"NoCertificateAnywhere", {}, {"-ConfigDir", "@/d"},
            "No server configuration file found, using the default configuration\n",
            "FATAL ERROR: could not find the TLS certificate file at "
            "\"@/d/certs/corvane-server.pem\"\n"},
        FailedStart {"NoCertificateAnywhereWithoutConfigDir", {}, {},
            "No server configuration file found, using the default configuration\n",
            "FATAL ERROR: could not find the TLS certificate file at "
            "\"@/base1/Corvane Server/Config/certs/corvane-server.pem\"\n"},
        FailedStart {"ConfigFileThatCannotBeOpened", {}, {"-Config", "@/none.json"},
            "Using configuration file \"@/none.json\"\n",
            "FATAL ERROR: could not open file \"@/none.json\": No such file or directory\n"}),
    [](const testing::TestParamInfo<FailedStart>& c) { return std::string(c.param.name); });

} // namespace
} // namespace vardune::test

namespace vardune::test {
namespace {

struct GoodConfiguration {
    const char* name;
    std::string configJson; // none when empty
    std::vector<std::string> arguments; // after -CheckConfig
    std::string certificatePath; // relative to the test's directory
    std::string privateKeyPath;
    std::string standardOutput; // before the certificate's line
};

void PrintTo(const GoodConfiguration& c, std::ostream* stream)
{
    *stream << c.name;
}

class CheckConfigTest : public testing::TestWithParam<GoodConfiguration> { };

TEST_P(CheckConfigTest, ShowsWhatTheServerWouldUseAndExitsWithZero)
{
    const auto& c = GetParam();
    static const TestChain chain = makeTestChain();
    TempDir dir;
    dir.makeDirectory("d");
    if (!c.configJson.empty())
        dir.write("d/config.json", expand(c.configJson, dir));
    dir.write(c.certificatePath, chain.chainPem());
    dir.write(c.privateKeyPath, chain.server.keyPem());
    std::vector<std::string> arguments {"-CheckConfig"};
    for (const auto& argument : c.arguments) {
        arguments.push_back(expand(argument, dir));
    }

    ServerProcess check(arguments, isolatedSearch(dir));
    EXPECT_EQ(check.waitForExit(), 0);
    const auto validity = ssl::certificateValidity(*chain.server.certificate);
    EXPECT_EQ(check.output(Stream::standardOutput),
        expand(c.standardOutput, dir) + "Certificate \"" + validity.subject + "\", valid from "
            + ssl::formatUtc(validity.notBefore) + " until " + ssl::formatUtc(validity.notAfter)
            + "\nThe configuration is good: the server would start with it.\n");
    EXPECT_EQ(check.output(Stream::standardError), "");
}

INSTANTIATE_TEST_SUITE_P(Binary, CheckConfigTest,
    testing::Values(
        GoodConfiguration {"DefaultsWithoutConfigurationFile", "", {"-ConfigDir", "@/d"},
            "d/certs/corvane-server.pem", "d/private/corvane-server.key.pem",
            "No server configuration file found, using the default configuration\n"
            "Port 39344\n"
            "Certificate file \"@/d/certs/corvane-server.pem\"\n"
            "Private key file \"@/d/private/corvane-server.key.pem\"\n"},
        GoodConfiguration {"NamedFilesFoundInTheConfigurationDirectory",
            R"({"port": 4711, "serverCertificate": {"certificatePath": "s.pem",
                "privateKeyPath": "s.key"}})",
            {"-ConfigDir", "@/d"}, "d/certs/s.pem", "d/private/s.key",
            "Using configuration file \"@/d/config.json\"\n"
            "Port 4711\n"
            "Certificate file \"@/d/certs/s.pem\"\n"
            "Private key file \"@/d/private/s.key\"\n"},
        GoodConfiguration {"ExplicitFileWithAbsolutePaths",
            R"({"serverCertificate": {"certificatePath": "@/x/c.pem",
                "privateKeyPath": "@/x/k.pem"}})",
            {"-Config", "@/d/config.json"}, "x/c.pem", "x/k.pem",
            "Using configuration file \"@/d/config.json\"\n"
            "Port 39344\n"
            "Certificate file \"@/x/c.pem\"\n"
            "Private key file \"@/x/k.pem\"\n"}),
    [](const testing::TestParamInfo<GoodConfiguration>& c) { return std::string(c.param.name); });

// The port a running server listens on and the instance lock it holds are both still its
// own: a check that took either would fail.
TEST(CheckConfigBesideAServerTest, NeitherTakesTheLockNorBindsThePort)
{
    TempDir dir;
    const TestChain chain = makeTestChain();
    dir.write("certs/corvane-server.pem", chain.chainPem());
    dir.write("private/corvane-server.key.pem", chain.server.keyPem());
    dir.write("config.json", R"({"port": 0})");
    ServerProcessOptions options = isolatedSearch(dir);
    ServerProcess server({"-ConfigDir", dir.path().native()}, options);
    const std::string prefix = "Listening for incoming connections on port ";
    const std::string port = std::to_string(
        std::stoi(server.waitForLine(Stream::standardOutput, prefix).substr(prefix.size())));
    dir.write("config.json", R"({"port": )" + port + "}");

    options.lockDirectory = server.lockDirectory();
    ServerProcess check({"-CheckConfig", "-ConfigDir", dir.path().native()}, options);
    EXPECT_EQ(check.waitForExit(), 0);
    EXPECT_EQ(check.output(Stream::standardError), "");
    EXPECT_TRUE(check.hasWrittenLine(Stream::standardOutput, "Port " + port));
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

} // namespace
} // namespace vardune::test
