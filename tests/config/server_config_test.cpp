#include "app/application.h"
#include "config/server_config.h"
#include "utils/system/event_log.h"

#include "tests/config/config_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vardune::config {
namespace {

namespace fs = std::filesystem;
using test::ConfigTree;

// Default files in configuration directory d1.
const std::vector<std::string> defaultFilesInD1
    = {"d1/certs/corvane-server.pem", "d1/private/corvane-server.key.pem"};

// One row of the loading table. With configJson empty no file is written, which is how rows reach
// the default configuration or a configuration file that does not exist.
struct LoadCase {
    const char* name = "";
    std::vector<std::string> entries {}; // empty files
    std::string configJson {}; // written to configJsonAt unless empty
    // Differs from the default when the file lies outside the configuration directories and is
    // named by configFile.
    std::string configJsonAt = "d1/config.json";
    std::vector<std::string> configDirectories {"@/d1"};
    std::string configFile {}; // -Config, if not empty
    // "port certificate key", then " memory <bytes>" when the bound is given, " log <mode>"
    // when the connection log is on, " listen" and the addresses when they are given, then
    // " monitor <address>:<port>" when there is one; or the error text.
    std::string result {};
};

// Listings and failure messages show the case's name, not its bytes.
void PrintTo(const LoadCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoadServerConfigTest : public testing::TestWithParam<LoadCase> { };

TEST_P(LoadServerConfigTest, ReadsTheSettingsOrReportsTheFault)
{
    const auto& c = GetParam();
    ConfigTree tree;
    tree.create(c.entries);
    if (!c.configJson.empty()) {
        tree.write(c.configJsonAt, c.configJson);
    }
    app::CommandLine commandLine;
    for (const auto& directory : c.configDirectories) {
        commandLine.configDirectories.emplace_back(tree.expand(directory));
    }
    if (!c.configFile.empty()) {
        commandLine.configFile = tree.expand(c.configFile);
    }
    app::Application application(commandLine);
    auto& config = application.serverConfig();

    testing::internal::CaptureStdout();
    std::string result;
    try {
        config.loadServerConfig(application, app::infoEvent);
        result = std::to_string(config.port) + " " + config.certificatePath.native() + " "
            + config.privateKeyPath.native();
        if (config.incompletePacketMemory)
            result += " memory " + std::to_string(*config.incompletePacketMemory);
        if (config.connectionLog != config::ConnectionLogMode::off)
            result += config.connectionLog == config::ConnectionLogMode::all ? " log all"
                                                                             : " log failures";
        if (!config.listen.empty())
            result += " listen";
        for (const auto& address : config.listen)
            result += " " + address;
        if (config.monitor)
            result += " monitor " + config.monitor->address + ":"
                + std::to_string(config.monitor->port);
    } catch (const std::exception& e) {
        result = e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, tree.expand(c.result));
}

// The tail of a result that took the default files; "@" is expanded at the comparison.
const std::string defaults = "@/d1/certs/corvane-server.pem @/d1/private/corvane-server.key.pem";

INSTANTIATE_TEST_SUITE_P(Files, LoadServerConfigTest,
    testing::Values(LoadCase {.name = "NoFileUsesDefaultFiles",
                        .entries = defaultFilesInD1,
                        .result = "39344 " + defaults},
        LoadCase {.name = "NoFileAndNoDefaultCertificateGivesTheExpectedLocations",
            .configDirectories = {"@/d1", "@/d2"},
            .result = "39344 " + defaults},
        LoadCase {.name = "NoFileDefaultCertificateWithoutKeyBesideIt",
            .entries = {"d2/certs/corvane-server.pem", "d1/private/corvane-server.key.pem"},
            .configDirectories = {"@/d1", "@/d2"},
            .result = "private key file \"@/d2/private/corvane-server.key.pem\" does not exist"},
        LoadCase {.name = "OnlyPort",
            .entries = defaultFilesInD1,
            .configJson = R"({"port": 1234})",
            .result = "1234 " + defaults},
        LoadCase {.name = "FractionalPortIsTruncated",
            .entries = defaultFilesInD1,
            .configJson = R"({"port": 8080.5})",
            .result = "8080 " + defaults},
        LoadCase {.name = "PortZeroIsAccepted",
            .entries = defaultFilesInD1,
            .configJson = R"({"port": 0})",
            .result = "0 " + defaults},
        LoadCase {.name = "HighestPort",
            .entries = defaultFilesInD1,
            .configJson = R"({"port": 65535})",
            .result = "65535 " + defaults},
        LoadCase {.name = "NegativePort",
            .configJson = R"({"port": -1})",
            .result = "@/d1/config.json:1:10: value out of range"},
        LoadCase {.name = "PortAboveRange",
            .configJson = "{\n  \"port\": 65536\n}",
            .result = "@/d1/config.json:2:11: value out of range"},
        LoadCase {.name = "PortAsString",
            .configJson = R"({"port": "8080"})",
            .result = "@/d1/config.json:1:10: expected a number, found a string"},
        LoadCase {.name = "IncompletePacketMemoryInMebibytes",
            .entries = defaultFilesInD1,
            .configJson = R"({"incompletePacketMemory": 256})",
            .result = "39344 " + defaults + " memory 268435456"},
        LoadCase {.name = "IncompletePacketMemoryFractionIsTruncatedToTheSmallest",
            .entries = defaultFilesInD1,
            .configJson = R"({"incompletePacketMemory": 16.9})",
            .result = "39344 " + defaults + " memory 16777216"},
        LoadCase {.name = "IncompletePacketMemoryBelowTwoLargestPackets",
            .configJson = R"({"incompletePacketMemory": 15})",
            .result = "@/d1/config.json:1:28: value out of range"},
        LoadCase {.name = "IncompletePacketMemoryAboveOneTebibyte",
            .configJson = R"({"incompletePacketMemory": 1048577})",
            .result = "@/d1/config.json:1:28: value out of range"},
        LoadCase {.name = "ConnectionLogOfFailures",
            .entries = defaultFilesInD1,
            .configJson = R"({"connectionLog": "failures"})",
            .result = "39344 " + defaults + " log failures"},
        LoadCase {.name = "ConnectionLogOfAll",
            .entries = defaultFilesInD1,
            .configJson = R"({"connectionLog": "all"})",
            .result = "39344 " + defaults + " log all"},
        LoadCase {.name = "ConnectionLogOfAnotherWord",
            .configJson = "{\n  \"connectionLog\": \"All\"\n}",
            .result = "@/d1/config.json:2:20: invalid connection log \"All\" (expected "
                      "\"failures\" or \"all\")"},
        LoadCase {.name = "ConnectionLogAsBoolean",
            .configJson = R"({"connectionLog": true})",
            .result = "@/d1/config.json:1:19: expected a string, found a boolean"},
        LoadCase {.name = "ListenAddressesOfBothFamiliesInTheirOrder",
            .entries = defaultFilesInD1,
            .configJson = R"({"listen": ["::", "127.0.0.2", "2001:db8::1"]})",
            .result = "39344 " + defaults + " listen :: 127.0.0.2 2001:db8::1"},
        LoadCase {.name = "ListenHostNameIsNoAddress",
            .configJson = "{\"listen\": [\"::1\",\n  \"localhost\"]}",
            .result = "@/d1/config.json:2:3: invalid IP address \"localhost\": expected an IPv4 "
                      "or IPv6 address"},
        LoadCase {.name = "ListenAddressWithAPortIsNoAddress",
            .configJson = R"({"listen": ["127.0.0.1:80"]})",
            .result = "@/d1/config.json:1:13: invalid IP address \"127.0.0.1:80\": expected an "
                      "IPv4 or IPv6 address"},
        LoadCase {.name = "ListenAddressGivenTwice",
            .configJson = R"({"listen": ["::1", "::1"]})",
            .result = "@/d1/config.json:1:20: address \"::1\" given twice"},
        LoadCase {.name = "ListenEmpty",
            .configJson = R"({"listen": []})",
            .result = "@/d1/config.json:1:12: expected at least one address"},
        LoadCase {.name = "ListenAsAString",
            .configJson = R"({"listen": "::"})",
            .result = "@/d1/config.json:1:12: expected an array, found a string"},
        LoadCase {.name = "ListenAddressAsANumber",
            .configJson = R"({"listen": [1]})",
            .result = "@/d1/config.json:1:13: expected a string, found a number"},
        LoadCase {.name = "MonitorWithAddressAndPort",
            .entries = defaultFilesInD1,
            .configJson = R"({"monitor": {"address": "10.1.2.255", "port": 9100}})",
            .result = "39344 " + defaults + " monitor 10.1.2.255:9100"},
        LoadCase {.name = "EmptyMonitorIsOnLoopbackAtItsDefaultPort",
            .entries = defaultFilesInD1,
            .configJson = R"({"monitor": {}})",
            .result = "39344 " + defaults + " monitor 127.0.0.1:39345"},
        LoadCase {.name = "MonitorAddressMustBeDottedIpv4",
            .configJson = R"({"monitor": {"address": "localhost"}})",
            .result = "@/d1/config.json:1:25: the monitor address must be an IPv4 address"},
        LoadCase {.name = "MonitorAddressPartAbove255",
            .configJson = R"({"monitor": {"address": "127.0.0.256"}})",
            .result = "@/d1/config.json:1:25: the monitor address must be an IPv4 address"},
        LoadCase {.name = "MonitorAddressWithLeadingZero",
            .configJson = R"({"monitor": {"address": "127.0.0.01"}})",
            .result = "@/d1/config.json:1:25: the monitor address must be an IPv4 address"},
        LoadCase {.name = "MonitorAddressWithFiveParts",
            .configJson = R"({"monitor": {"address": "1.2.3.4.5"}})",
            .result = "@/d1/config.json:1:25: the monitor address must be an IPv4 address"},
        LoadCase {.name = "MonitorAddressWithEmptyPart",
            .configJson = R"({"monitor": {"address": "1..3.4"}})",
            .result = "@/d1/config.json:1:25: the monitor address must be an IPv4 address"},
        LoadCase {.name = "MonitorPortAboveRange",
            .configJson = R"({"monitor": {"port": 65536}})",
            .result = "@/d1/config.json:1:22: value out of range"},
        LoadCase {.name = "MonitorUnknownMember",
            .configJson = R"({"monitor": {"Port": 1}})",
            .result = "@/d1/config.json:1:14: unknown parameter \"Port\""},
        LoadCase {.name = "MonitorMustBeAnObject",
            .configJson = R"({"monitor": true})",
            .result = "@/d1/config.json:1:13: expected an object, found a boolean"},
        LoadCase {.name = "NamesAreCaseSensitive",
            .configJson = "{\n    \"Port\": 8080\n}",
            .result = "@/d1/config.json:2:5: unknown parameter \"Port\""},
        LoadCase {.name = "RepeatedMemberLastOneStands",
            .entries = defaultFilesInD1,
            .configJson = R"({"port": 1, "port": 2})",
            .result = "2 " + defaults},
        LoadCase {.name = "RepeatedMemberEachOccurrenceIsChecked",
            .configJson = R"({"port": 70000, "port": 2})",
            .result = "@/d1/config.json:1:10: value out of range"},
        LoadCase {.name = "RelativeCertificateInSecondDirKeyOnlyBesideIt",
            .entries = {"d2/certs/c.pem", "d2/private/k.pem", "d1/private/k.pem"},
            .configJson
            = R"({"serverCertificate": {"certificatePath": "c.pem", "privateKeyPath": "k.pem"}})",
            .configDirectories = {"@/d1", "@/d2"},
            .result = "39344 @/d2/certs/c.pem @/d2/private/k.pem"},
        LoadCase {.name = "RelativeKeyIsNotLookedForInOtherDirectories",
            .entries = {"d2/certs/c.pem", "d1/private/k.pem"},
            .configJson
            = R"({"serverCertificate": {"certificatePath": "c.pem", "privateKeyPath": "k.pem"}})",
            .configDirectories = {"@/d1", "@/d2"},
            .result = "@/d1/config.json:1:70: private key file \"@/d2/private/k.pem\" does not "
                      "exist"},
        LoadCase {.name = "KeyBeforeCertificate",
            .entries = {"d2/certs/c.pem", "d2/private/k.pem"},
            .configJson
            = R"({"serverCertificate": {"privateKeyPath": "k.pem", "certificatePath": "c.pem"}})",
            .configDirectories = {"@/d1", "@/d2"},
            .result = "39344 @/d2/certs/c.pem @/d2/private/k.pem"},
        LoadCase {.name = "AbsoluteCertificateRelativeKey",
            .entries = {"abs/c.pem", "d1/private/k.pem"},
            .configJson
            = R"({"serverCertificate": {"privateKeyPath": "k.pem", "certificatePath": "@/abs/c.pem"}})",
            .result = "@/d1/config.json:1:42: private key path must be absolute if the "
                      "certificate path is absolute"},
        LoadCase {.name = "RelativeCertificateAbsoluteKey",
            .entries = {"d1/certs/c.pem", "abs/k.pem"},
            .configJson
            = R"({"serverCertificate": {"certificatePath": "c.pem", "privateKeyPath": "@/abs/k.pem"}})",
            .result = "@/d1/config.json:1:70: private key path must be relative if the "
                      "certificate path is relative"},
        LoadCase {.name = "SameAbsoluteFileForBoth",
            .entries = {"abs/both.pem"},
            .configJson = R"({"serverCertificate": {"certificatePath": "@/abs/both.pem",
                              "privateKeyPath": "@/abs/both.pem"}, "port": 7})",
            .result = "7 @/abs/both.pem @/abs/both.pem"},
        LoadCase {.name = "MissingCertificatePath",
            .configJson = R"({"serverCertificate": {"privateKeyPath": "k.pem"}})",
            .result = "@/d1/config.json:1:23: missing certificate path"},
        LoadCase {.name = "MissingPrivateKeyPath",
            .entries = {"d1/certs/c.pem"},
            .configJson = "{\n\"serverCertificate\":\n  {\"certificatePath\": \"c.pem\"}}",
            .result = "@/d1/config.json:3:3: missing certificate private key path"},
        LoadCase {.name = "UnknownMemberInServerCertificate",
            .configJson = R"({"serverCertificate": {"certificatepath": "c.pem"}})",
            .result = "@/d1/config.json:1:24: unknown parameter \"certificatepath\""},
        LoadCase {.name = "CertificateNotFound",
            .configJson
            = R"({"serverCertificate": {"certificatePath": "c.pem", "privateKeyPath": "k.pem"}})",
            .result = "@/d1/config.json:1:43: could not find certificate file \"c.pem\""},
        LoadCase {.name = "EmptyKeyPath",
            .entries = {"d1/certs/c.pem"},
            .configJson
            = R"({"serverCertificate": {"certificatePath": "c.pem", "privateKeyPath": ""}})",
            .result = "@/d1/config.json:1:70: empty certificate private key path"},
        LoadCase {.name = "SyntaxError",
            .configJson = "{\n  \"port\": 1\n  \"serverCertificate\": {}\n}",
            .result = "@/d1/config.json:3:3: expected ',' or '}' after the member"},
        LoadCase {.name = "TopLevelArray",
            .configJson = R"([{"port": 1}])",
            .result = "@/d1/config.json:1:1: expected an object, found an array"},
        LoadCase {.name = "CertificateInTheConfigDirsNotBesideTheConfigFile",
            .entries = {"d1/certs/c.pem", "d1/private/k.pem", "other/certs/c.pem"},
            .configJson
            = R"({"serverCertificate": {"certificatePath": "c.pem", "privateKeyPath": "k.pem"}})",
            .configJsonAt = "other/config.json",
            .configDirectories = {"@/d1"},
            .configFile = "@/other/config.json",
            .result = "39344 @/d1/certs/c.pem @/d1/private/k.pem"},
        LoadCase {.name = "ConfigFileThatDoesNotExist",
            .configFile = "@/missing.json",
            .result = "could not open file \"@/missing.json\": No such file or directory"}),
    [](const testing::TestParamInfo<LoadCase>& c) { return std::string(c.param.name); });

// What the console and the log see of one load. Failure is a flag only, as the announcement
// matters here and the error texts are compared by the table above.
struct Announcement {
    std::string stdoutText;
    std::vector<std::string> logged;
    bool threw = false;
};

// Loads with the given command line and tells what was printed and logged.
Announcement announce(const app::CommandLine& commandLine)
{
    app::Application application(commandLine);
    Announcement seen;
    // Each entry received is also checked for the event id that was passed in. The sink stays in
    // place until the function returns, so entries logged before a failure are kept.
    service::ScopedLogSink sink([&](const service::LogEntry& entry) {
        EXPECT_EQ(entry.event.id, app::infoEvent.id);
        seen.logged.push_back(entry.message);
    });
    testing::internal::CaptureStdout();
    try {
        application.serverConfig().loadServerConfig(application, app::infoEvent);
    } catch (const std::exception&) {
        // The exception stops here because the captured text must still be fetched and returned.
        seen.threw = true;
    }
    seen.stdoutText = testing::internal::GetCapturedStdout();
    return seen;
}

TEST(LoadServerConfigTest, AnnouncesTheDefaultConfiguration)
{
    // Not used by name, but its constructor turns the standard base directories to an empty tree,
    // so that the configuration of the user running the test is not found.
    ConfigTree tree;
    const auto seen = announce(app::CommandLine {});
    // Loading succeeds though the tree holds no certificate: if no default certificate is found,
    // the expected paths are filled in unchecked.
    EXPECT_FALSE(seen.threw);
    EXPECT_EQ(
        seen.stdoutText, "No server configuration file found, using the default configuration\n");
    EXPECT_THAT(seen.logged,
        testing::ElementsAre("No server configuration file found. The Corvane server will use the "
                             "default configuration."));
}

TEST(LoadServerConfigTest, AnnouncesTheFileBeforeOpeningOrParsingIt)
{
    ConfigTree tree;
    // Invalid JSON, so parsing fails after the file was found and opened.
    tree.write("d1/config.json", "{,}");
    app::CommandLine broken;
    broken.configDirectories = {tree.root() / "d1"};
    app::CommandLine missing;
    missing.configFile = tree.root() / "missing.json";

    for (const auto& commandLine : {broken, missing}) {
        // The file named on the command line, or else the one the search finds in d1.
        const auto path = commandLine.configFile.value_or(tree.root() / "d1/config.json");
        const auto seen = announce(commandLine);
        EXPECT_TRUE(seen.threw);
        // Both loads fail, one at parsing and one at opening, so an announcement seen here was
        // made before that. The printed line ends with a newline, the log message with a full
        // stop.
        EXPECT_EQ(seen.stdoutText, "Using configuration file \"" + path.native() + "\"\n");
        EXPECT_THAT(seen.logged,
            testing::ElementsAre("Using configuration file \"" + path.native() + "\"."));
    }
}

TEST(CheckTlsFilesTest, NeedsBothFilesUnlessTheyAreOne)
{
    ConfigTree tree;
    tree.create({"c.pem", "k.pem"});
    // Sets the two paths directly, without loading, and turns the outcome into text. On success
    // the returned paths must equal the configured ones. The results are wrapped in std::string
    // because the lambda's return type is deduced and has to be the same in each return.
    const auto errorOf = [&](const std::string& certificate, const std::string& key) {
        ServerConfig config;
        config.certificatePath = tree.expand(certificate);
        config.privateKeyPath = tree.expand(key);
        try {
            const auto files = config.checkTlsFiles();
            EXPECT_EQ(files.certificatePath, config.certificatePath);
            EXPECT_EQ(files.privateKeyPath, config.privateKeyPath);
            return std::string("ok");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(errorOf("@/c.pem", "@/k.pem"), "ok");
    // One file may hold both certificate and key, so equal paths are accepted.
    EXPECT_EQ(errorOf("@/c.pem", "@/c.pem"), "ok");
    // Each file is reported with a text of its own, so the message tells which one is absent.
    EXPECT_EQ(errorOf("@/x.pem", "@/k.pem"),
        tree.expand("could not find the TLS certificate file at \"@/x.pem\""));
    EXPECT_EQ(errorOf("@/c.pem", "@/y.pem"),
        tree.expand("cound not find the TLS private key file at \"@/y.pem\""));
}

} // namespace
} // namespace vardune::config
