/*
 * Starts the real server process with faulty or missing configuration and checks that it ends by
 * itself with exit code 1 and the exact text expected on both output streams. Each row describes
 * the files to write, the arguments and the two outputs. The test expands "@" in them to its own
 * temporary directory, writes the files, runs the server to its end and only then compares.
 */
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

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

TEST_P(ConfigurationFaultTest, EndsTheStartWithAFatalErrorAndExitCodeOne)
{
    const auto& c = GetParam();
    TempDir dir;
    // Made for each row, so that "-ConfigDir @/d" names an existing directory even when the row
    // writes no files.
    dir.makeDirectory("d");
    for (const auto& [path, content] : c.files) {
        // Only the content is expanded; the path is already relative to the directory.
        dir.write(path, expand(content, dir));
    }
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) {
        arguments.push_back(expand(argument, dir));
    }
    // Keep the user's and the machine's own configuration out of the search.
    ServerProcessOptions options;
    // Neither base directory is created here, yet base1 shows up in the output: without
    // -ConfigDir, the server names it as the place where the default certificate was expected.
    options.environment = {{"XDG_CONFIG_HOME", (dir / "base1").native()},
        {"XDG_CONFIG_DIRS", (dir / "base2").native()}};

    ServerProcess server(arguments, options);
    // Waiting for the exit first means that the output compared below is that of a finished
    // process.
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_EQ(server.output(Stream::standardOutput), expand(c.standardOutput, dir));
    EXPECT_EQ(server.output(Stream::standardError), expand(c.standardError, dir));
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
