#include "app/command_line.h"

#include "tests/support/expected_usage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vardune::app {
namespace {

using test::expectedUsage;
using test::expectedVersionLine;
using Paths = std::vector<std::filesystem::path>;

// Runs the parser over the arguments that follow a program name nobody may look at.
CommandLine parse(const std::vector<std::string>& arguments)
{
    std::vector<const char*> argv {"<never read>"};
    for (const auto& argument : arguments) {
        // Only pointers are stored; they stay valid because the caller's strings outlive the call.
        argv.push_back(argument.c_str());
    }
    // Ends the array with a null pointer as main's argv does, without counting it: for one
    // argument the parser gets a count of 2 and an array of three pointers.
    argv.push_back(nullptr);
    return parseCommandLine(static_cast<int>(arguments.size() + 1), argv.data());
}

struct AcceptedCase {
    const char* name;
    std::vector<std::string> arguments;
    Paths configDirectories;
    std::optional<std::filesystem::path> configFile;
    bool exitRequested;
    std::string standardOutput;
    bool checkConfig = false;
};

void PrintTo(const AcceptedCase& acceptedCase, std::ostream* stream)
{
    *stream << acceptedCase.name;
}

class AcceptedCommandLine : public ::testing::TestWithParam<AcceptedCase> { };

TEST_P(AcceptedCommandLine, GivesTheRecordAndOutput)
{
    const auto& expected = GetParam();
    ::testing::internal::CaptureStdout();
    const CommandLine commandLine = parse(expected.arguments);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected.standardOutput);
    EXPECT_EQ(commandLine.configDirectories, expected.configDirectories);
    EXPECT_EQ(commandLine.configFile, expected.configFile);
    EXPECT_EQ(commandLine.exitRequested, expected.exitRequested);
    EXPECT_EQ(commandLine.checkConfig, expected.checkConfig);
}

const std::string usageOutput = std::string(expectedUsage) + "\n";
const std::string versionOutput(expectedVersionLine);

INSTANTIATE_TEST_SUITE_P(Parser, AcceptedCommandLine,
    ::testing::Values(AcceptedCase {"NoArguments", {}, {}, std::nullopt, false, ""},
        AcceptedCase {"DirectoriesKeepOrderAndDuplicates",
            {"-ConfigDir", "a", "-ConfigDir", "b", "-ConfigDir", "a"}, {"a", "b", "a"},
            std::nullopt, false, ""},
        AcceptedCase {"DirectoryAndFile", {"-ConfigDir", "/etc/x", "-Config", "my config.json"},
            {"/etc/x"}, "my config.json", false, ""},
        AcceptedCase {"ValueIsTakenWhateverItLooksLike", {"-Config", "-ConfigDir"}, {},
            "-ConfigDir", false, ""},
        AcceptedCase {
            "VersionAsValueIsNotTheOption", {"-Config", "-Version"}, {}, "-Version", false, ""},
        AcceptedCase {"Help", {"-Help"}, {}, std::nullopt, true, usageOutput},
        AcceptedCase {"SlashQuestionMarkIgnoresWhatFollows", {"/?", "-bogus", "-Config"}, {},
            std::nullopt, true, usageOutput},
        AcceptedCase {"OptionsBeforeVersionAreKept", {"-Config", "a", "-Version", "-Config"}, {},
            "a", true, versionOutput},
        AcceptedCase {"CheckWithTheStartsOptionsInAnyOrder",
            {"-ConfigDir", "a", "-CheckConfig", "-Config", "b", "-CheckConfig"}, {"a"}, "b", false,
            "", true},
        AcceptedCase {"CheckAsValueIsNotTheOption", {"-Config", "-CheckConfig"}, {}, "-CheckConfig",
            false, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// The message is only the first part of the error text; the test appends the blank line and the
// usage itself.
struct RejectedCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
};

void PrintTo(const RejectedCase& rejectedCase, std::ostream* stream)
{
    *stream << rejectedCase.name;
}

class RejectedCommandLine : public ::testing::TestWithParam<RejectedCase> { };

TEST_P(RejectedCommandLine, ThrowsTheMessageABlankLineAndTheUsage)
{
    ::testing::internal::CaptureStdout();
    try {
        parse(GetParam().arguments);
        // ADD_FAILURE carries on where FAIL would return, so the capture is still ended below.
        ADD_FAILURE() << "no CommandLineError";
    } catch (const CommandLineError& error) {
        EXPECT_EQ(error.what(), GetParam().message + "\n\n" + std::string(expectedUsage));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Parser, RejectedCommandLine,
    ::testing::Values(RejectedCase {"SecondConfig", {"-Config", "x", "-Config", "y"},
                          "duplicate config file option"},
        RejectedCase {"SecondConfigWithoutValueIsStillADuplicate", {"-Config", "x", "-Config"},
            "duplicate config file option"},
        RejectedCase {
            "ConfigAsLastArgument", {"-Config"}, "empty string specified for config file"},
        RejectedCase {
            "ConfigWithEmptyValue", {"-Config", ""}, "empty string specified for config file"},
        RejectedCase {"ConfigDirAsLastArgument", {"-ConfigDir", "a", "-ConfigDir"},
            "empty string specified as config directory"},
        RejectedCase {"ConfigDirWithEmptyValue", {"-ConfigDir", ""},
            "empty string specified as config directory"},
        RejectedCase {"UnknownOptionBeforeHelp", {"-bogus", "-Help"}, "unknown option '-bogus'"},
        RejectedCase {"NamesAreCaseSensitive", {"-help"}, "unknown option '-help'"},
        RejectedCase {"NoDoubleDash", {"--Help"}, "unknown option '--Help'"},
        RejectedCase {"NoSlashForm", {"/Help"}, "unknown option '/Help'"},
        RejectedCase {"NoEqualsForm", {"-Config=x"}, "unknown option '-Config=x'"},
        RejectedCase {"NoPrefixMatch", {"-Conf", "x"}, "unknown option '-Conf'"},
        RejectedCase {
            "CheckNameIsCaseSensitive", {"-checkconfig"}, "unknown option '-checkconfig'"},
        RejectedCase {"LoneDash", {"-"}, "unknown option '-'"},
        RejectedCase {"BareWord", {"config.json"}, "unknown argument 'config.json'"},
        RejectedCase {"EmptyArgument", {""}, "unknown argument ''"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MatchValueOptionTest, AdvancesOnlyOnAnExactMatch)
{
    // There is no null pointer at the end, so the function has to rely on the count of 4 and must
    // not read argv[4].
    const char* const argv[] = {"program", "-Config", "file", "-Config"};
    int index = 1;
    EXPECT_EQ(matchValueOption(4, argv, index, "-ConfigDir"), std::nullopt);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(matchValueOption(4, argv, index, "-Config"), "file");
    // A match leaves the index on the value, not behind it.
    EXPECT_EQ(index, 2);
    index = 3;
    // With the option in last place the result is an empty string, not nullopt, and the index
    // reaches the count. That is how a value left out and an empty one lead to the same error.
    EXPECT_EQ(matchValueOption(4, argv, index, "-Config"), "");
    EXPECT_EQ(index, 4);
}

} // namespace
} // namespace vardune::app
