#include "app/server_main.h"

#include "app/events.h"
#include "tests/support/expected_usage.h"
#include "utils/system/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardune::app {
namespace {

struct ServerMainResult {
    int exitCode;
    std::string standardOutput;
    std::string standardError;
    std::vector<service::LogEntry> entries;
};

ServerMainResult runServerMain(std::vector<std::string> arguments)
{
    std::vector<char*> argv {const_cast<char*>("CorvaneServer")};
    for (auto& argument : arguments) {
        // The pointers refer into the by-value parameter, which is not changed after this loop and
        // outlives the call.
        argv.push_back(argument.data());
    }
    // argv[argc] must be null, so the terminator is pushed but not counted: {"-x"} gives three
    // elements and argc 2.
    argv.push_back(nullptr);
    ServerMainResult result;
    const service::ScopedLogSink sink(
        [&](const service::LogEntry& entry) { result.entries.push_back(entry); });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    result.exitCode = serverMain(static_cast<int>(argv.size() - 1), argv.data());
    result.standardError = ::testing::internal::GetCapturedStderr();
    result.standardOutput = ::testing::internal::GetCapturedStdout();
    return result;
}

TEST(ServerMainTest, HelpAndVersionExitWithZeroAndLogNothing)
{
    for (const char* option : {"-Help", "/?", "-Version"}) {
        SCOPED_TRACE(option);
        // The unknown option behind it must not turn the request into a command line error.
        const auto result = runServerMain({option, "-bogus"});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_FALSE(result.standardOutput.empty());
        EXPECT_EQ(result.standardError, "");
        EXPECT_TRUE(result.entries.empty());
    }
}

TEST(ServerMainTest, CommandLineErrorGoesToStandardErrorAndToTheLogAsEventFour)
{
    const auto result = runServerMain({"-x"});
    // The log gets this text alone; standard error adds the prefix and one more newline.
    const std::string text = "unknown option '-x'\n\n" + std::string(test::expectedUsage);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "COMMAND LINE ERROR: " + text + "\n");
    ASSERT_EQ(result.entries.size(), 1u);
    const auto& entry = result.entries.front();
    EXPECT_EQ(entry.event.id, 4);
    EXPECT_EQ(entry.event.keyword, 0x8000000000000003);
    EXPECT_EQ(entry.priority, 2);
    EXPECT_EQ(entry.message, text);
}

TEST(ServerMainTest, FailedCheckReportsLikeAStartButLeavesTheLogAlone)
{
    const auto result = runServerMain({"-CheckConfig", "-Config", "/nonexistent/config.json"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardError.rfind("FATAL ERROR: could not open file ", 0), 0)
        << result.standardError;
    EXPECT_TRUE(result.entries.empty());
}

} // namespace
} // namespace vardune::app
