#include "tests/support/expected_usage.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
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
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> arguments;
    std::string standardOutput;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase; failures then show the case's name.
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

// The usage text is printed with one more newline, the version line as it stands. The cases with
// extra arguments show that -Help and -Version end the parsing: the unknown option after -Help and
// the stray word after -Version are not reported.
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
    // The reverse order of HelpIgnoresWhatFollows: the unknown option comes first, so the -Help
    // after it no longer counts.
    ServerProcess server({"-bogus", "-Help"});
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_EQ(server.output(Stream::standardOutput), "");
    EXPECT_EQ(server.output(Stream::standardError),
        "COMMAND LINE ERROR: unknown option '-bogus'\n\n"s + std::string(expectedUsage) + "\n");
}

// A configuration directory with config.json (the port left to the kernel) and the
// default certificate and key files, made once for the whole test program.
const TempDir& runnableConfigDirectory()
{
    static const TempDir directory;
    // The initialiser of a static local runs once, on the first call, and that is what fills the
    // directory. If it throws, the variable stays uninitialised and the next call tries again. The
    // tests share the result, so none of them may change these files.
    static const bool filled = [] {
        const TestChain chain = makeTestChain();
        directory.write("config.json", R"({"port": 0})");
        directory.write("certs/corvane-server.pem", chain.chainPem());
        directory.write("private/corvane-server.key.pem", chain.server.keyPem());
        return true;
    }();
    static_cast<void>(filled);
    return directory;
}

// What a server needs to start and keep running; the one place to extend when starting
// takes more (a configuration, certificates).
std::vector<std::string> runnableServerArguments()
{
    return {"-ConfigDir", runnableConfigDirectory().path().native()};
}

// What such a server prints while it starts, before its listening line; the connection
// limit depends on the machine.
std::string startLines(ServerProcess& server)
{
    return "Using configuration file \"" + (runnableConfigDirectory() / "config.json").native()
        + "\"\n" + server.waitForLine(Stream::standardOutput, "The server holds ") + "\n";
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
        EXPECT_EQ(
            server.output(Stream::standardOutput), startLines(server) + listening + shutdownLine);
        EXPECT_EQ(server.output(Stream::standardError), "");
    }
}

TEST(ServerBinaryTest, RefusesSecondInstanceUntilTheFirstEndsEvenByKill)
{
    TempDir sharedLocks;
    ServerProcessOptions options;
    options.lockDirectory = sharedLocks.path();
    ServerProcess first(runnableServerArguments(), options);
    // Listening, it holds the lock.
    waitUntilListening(first);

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
    EXPECT_EQ(third.output(Stream::standardOutput), startLines(third) + listening + shutdownLine);
}

// A configuration directory with the default certificate and key files and, if given,
// config.json.
std::unique_ptr<TempDir> configDirectory(const std::optional<std::string>& configJson)
{
    auto directory = std::make_unique<TempDir>();
    const TestChain chain = makeTestChain();
    // Without a value the file is left out altogether, which is not the same as an empty
    // config.json.
    if (configJson) {
        directory->write("config.json", *configJson);
    }
    directory->write("certs/corvane-server.pem", chain.chainPem());
    directory->write("private/corvane-server.key.pem", chain.server.keyPem());
    return directory;
}

std::uint16_t portOf(const std::string& listeningLine)
{
    const std::string prefix = "Listening for incoming connections on port ";
    // stoi stops at the first character that is not a digit, so the full stop and newline do no
    // harm: a line ending in "port 40123.\n" gives 40123. Without a number after the prefix it
    // throws.
    return static_cast<std::uint16_t>(std::stoi(listeningLine.substr(prefix.size())));
}

TEST(ServerBinaryTest, ListensOnTheConfiguredPortAndStopsWithAConnectionOpen)
{
    ServerProcess server(runnableServerArguments());
    const std::string listening = waitUntilListening(server);
    const std::uint16_t port = portOf(listening);
    EXPECT_NE(port, 0);
    EXPECT_EQ(
        listening, "Listening for incoming connections on port " + std::to_string(port) + ".\n");

    // A client that never starts its TLS handshake does not hold up the shutdown, and its
    // connection is closed with the server.
    const UniqueFd client = connectToLoopback(port);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
    // A connection taken before the stop is summed up at the stop; one still in the backlog
    // was never accepted.
    const std::string summary = "Until the stop: 1 connection accepted, 0 clients registered, 1 "
                                "connection ended (the server stopped 1).\n";
    const std::string output = server.output(Stream::standardOutput);
    EXPECT_THAT(output,
        testing::AnyOf(startLines(server) + listening + shutdownLine,
            startLines(server) + listening + summary + shutdownLine));
    EXPECT_EQ(server.output(Stream::standardError), "");
    timeval timeout {10, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Taken or still in the backlog when the stop came: closed, or reset.
    char byte = 0;
    const ssize_t result = ::read(client.get(), &byte, 1);
    EXPECT_TRUE(result == 0 || (result < 0 && errno == ECONNRESET)) << result;
}

TEST(ServerBinaryTest, ListensOnTheDefaultPortWithoutAConfigurationFile)
{
    try {
        // A trial only, whose result is not kept: if the port cannot be had, the exception turns
        // into a skipped test.
        network::Socket::listeningSocketInternal(1, 39344, 2, 6, 1, true);
    } catch (const std::system_error&) {
        GTEST_SKIP() << "port 39344 is in use on this machine";
    }
    // No config.json here, so the port can only come from the server's default.
    const auto directory = configDirectory(std::nullopt);
    ServerProcess server({"-ConfigDir", directory->path().native()});
    EXPECT_EQ(waitUntilListening(server), "Listening for incoming connections on port 39344.\n");
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

TEST(ServerBinaryTest, PortInUseEndsTheStartWithAFatalErrorAndNoListeningMessage)
{
    network::SocketServer other;
    // `other` lives until the end of the test, so the port written to config.json below stays
    // taken while the server tries to bind it.
    other.listenInternal(network::Socket::listeningSocketInternal(1, 0, 2, 6, 1, true));
    const auto directory = configDirectory(R"({"port": )" + std::to_string(other.port()) + "}");
    ServerProcess server({"-ConfigDir", directory->path().native()});
    EXPECT_EQ(server.waitForExit(), 1);
    // Other start lines may well have been printed by then, so only the listening message is ruled
    // out.
    EXPECT_EQ(server.output(Stream::standardOutput).find("Listening"), std::string::npos);
    EXPECT_EQ(server.output(Stream::standardError),
        "FATAL ERROR: failed to bind the listening socket: Address already in use\n");
}

} // namespace
} // namespace vardune::test
