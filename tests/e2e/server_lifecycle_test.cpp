#include "tests/support/expected_usage.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace vardune::test {
namespace {

using std::string_literals::operator""s;

const std::string shutdownLine = "Corvane server shut down by user\n";

struct TextCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string standardOutput;
};

void PrintTo(const TextCase& textCase, std::ostream* stream)
{
    *stream << textCase.name;
}

class PrintsTextAndExits : public ::testing::TestWithParam<TextCase> { };

TEST_P(PrintsTextAndExits, WithCodeZeroAndNothingOnStandardError)
{
    ServerProcess server(GetParam().arguments);
    EXPECT_EQ(server.waitForExit(), 0);
    EXPECT_EQ(server.output(Stream::standardOutput), GetParam().standardOutput);
    EXPECT_EQ(server.output(Stream::standardError), "");
}

INSTANTIATE_TEST_SUITE_P(Binary, PrintsTextAndExits,
    ::testing::Values(TextCase {"Help", {"-Help"}, std::string(expectedUsage) + "\n"},
        TextCase {"SlashQuestionMark", {"/?"}, std::string(expectedUsage) + "\n"},
        TextCase {"HelpIgnoresWhatFollows", {"-Help", "-bogus", "-Config"},
            std::string(expectedUsage) + "\n"},
        TextCase {"Version", {"-Version"}, std::string(expectedVersionLine)},
        TextCase {"VersionAfterValidOptions", {"-ConfigDir", "x", "-Version", "stray"},
            std::string(expectedVersionLine)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ServerBinaryTest, ReportsCommandLineErrorWithUsageAndExitCodeOne)
{
    ServerProcess server({"-bogus", "-Help"});
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_EQ(server.output(Stream::standardOutput), "");
    EXPECT_EQ(server.output(Stream::standardError),
        "COMMAND LINE ERROR: unknown option '-bogus'\n\n"s + std::string(expectedUsage) + "\n");
}

// What a server needs to start and keep running; the one place to extend when starting
// takes more (a configuration, certificates).
std::vector<std::string> runnableServerArguments()
{
    return {};
}

// Returns the server's listening line with its newline.
std::string waitUntilListening(ServerProcess& server)
{
    return server.waitForLine(Stream::standardOutput, "Listening for incoming connections on port ")
        + "\n";
}

TEST(ServerBinaryTest, ShutsDownWithCodeZeroOnEachTerminationSignal)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ServerProcess server(runnableServerArguments());
        const std::string listening = waitUntilListening(server);
        server.sendSignal(signal);
        EXPECT_EQ(server.waitForExit(), 0);
        EXPECT_EQ(server.output(Stream::standardOutput), listening + shutdownLine);
        EXPECT_EQ(server.output(Stream::standardError), "");
    }
}

TEST(ServerBinaryTest, RefusesSecondInstanceUntilTheFirstEndsEvenByKill)
{
    TempDir sharedLocks;
    ServerProcessOptions options;
    options.lockDirectory = sharedLocks.path();
    ServerProcess first(runnableServerArguments(), options);
    first.waitForInstanceLock();

    ServerProcess second(runnableServerArguments(), options);
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_EQ(second.output(Stream::standardOutput), "");
    EXPECT_EQ(second.output(Stream::standardError),
        "FATAL ERROR: Another instance of the server is already running\n");

    first.sendSignal(SIGKILL);
    EXPECT_EQ(first.waitForExit(), 128 + SIGKILL);

    ServerProcess third(runnableServerArguments(), options);
    const std::string listening = waitUntilListening(third);
    third.sendSignal(SIGTERM);
    EXPECT_EQ(third.waitForExit(), 0);
    EXPECT_EQ(third.output(Stream::standardOutput), listening + shutdownLine);
}

// Holds the port as a listening socket, or gives none when something else has it.
std::optional<network::Socket> holdPort(std::uint16_t port)
{
    try {
        return network::Socket::listeningSocketInternal(1, port, 2, 6, 1, true);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

TEST(ServerBinaryTest, ListensOnTheDefaultPortAndClosesAnAcceptedConnection)
{
    if (!holdPort(39344)) {
        GTEST_SKIP() << "port 39344 is in use on this machine";
    }
    ServerProcess server(runnableServerArguments());
    const std::string listening = waitUntilListening(server);
    EXPECT_EQ(listening, "Listening for incoming connections on port 39344.\n");

    const UniqueFd client = connectToLoopback(39344);
    timeval timeout {10, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte = 0;
    EXPECT_EQ(::read(client.get(), &byte, 1), 0);

    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
    EXPECT_EQ(server.output(Stream::standardOutput), listening + shutdownLine);
    EXPECT_EQ(server.output(Stream::standardError), "");
}

TEST(ServerBinaryTest, PortInUseEndsTheStartWithAFatalErrorAndNoListeningMessage)
{
    const auto held = holdPort(39344);
    if (!held) {
        GTEST_SKIP() << "port 39344 is in use on this machine";
    }
    ServerProcess server(runnableServerArguments());
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_EQ(server.output(Stream::standardOutput), "");
    EXPECT_EQ(server.output(Stream::standardError),
        "FATAL ERROR: failed to bind the listening socket: Address already in use\n");
}

} // namespace
} // namespace vardune::test
