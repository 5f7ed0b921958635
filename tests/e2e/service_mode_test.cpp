#include "client/client.h"
#include "ssl/certificate_validity.h"
#include "tests/support/loopback.h"
#include "tests/support/notify_socket.h"
#include "tests/support/reserved_port.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vardune::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string listeningText = "Listening for incoming connections on port ";
const std::string shutdownLine = "Corvane server shut down by user\n";

// A configuration directory that lets the server start: port 0 and a fresh certificate chain
// under the default file names.
class ServiceModeTest : public ::testing::Test {
protected:
    ServiceModeTest()
    {
        // Made for each test anew, so a test may delete or overwrite these files without touching
        // the others.
        const auto chain = makeTestChain();
        configDirectory_.write("config.json", R"({"port": 0})");
        configDirectory_.write("certs/corvane-server.pem", chain.chainPem());
        configDirectory_.write("private/corvane-server.key.pem", chain.server.keyPem());
    }

    std::vector<std::string> runnableArguments() const
    {
        return {"-ConfigDir", configDirectory_.path().string()};
    }

    // An empty optional and an empty string are different cases here, a variable that is not set
    // and one that is set to nothing; ConsoleModeTest covers both.
    ServerProcessOptions withNotifySocket(std::optional<std::string> value) const
    {
        ServerProcessOptions options;
        options.environment.emplace_back("NOTIFY_SOCKET", std::move(value));
        return options;
    }

    TempDir configDirectory_;
    TempDir socketDirectory_;
};

// A service on a port of the test's own, with chains the test installs, for clients that
// check them.
class ServedServiceTest : public ServiceModeTest {
protected:
    ServedServiceTest()
    {
        // Replaces the port 0 that the base class wrote. reserved_ is already constructed, since
        // members come before the constructor's body.
        configDirectory_.write("config.json", "{\"port\": " + std::to_string(port()) + "}");
    }

    std::uint16_t port() const noexcept { return reserved_.port(); }

    // Puts the chain and its key in place; returns the CA file that clients trust.
    std::filesystem::path install(const TestChain& chain, const std::string& caName) const
    {
        // The chain and key overwrite the previous ones, but the CA file gets the caller's name: a
        // test that installs two chains needs two names to keep both CAs.
        configDirectory_.write("certs/corvane-server.pem", chain.chainPem());
        configDirectory_.write("private/corvane-server.key.pem", chain.server.keyPem());
        return configDirectory_.write(caName, chain.ca.certificatePem());
    }

    client::ClientOptions clientOptions(
        const std::filesystem::path& caFile, std::string name = "client") const
    {
        client::ClientOptions options;
        options.host = "127.0.0.1";
        options.serverName = "localhost";
        options.port = port();
        options.caFile = caFile;
        options.clientName = std::move(name);
        return options;
    }

    ReservedPort reserved_;
};

// A service writes its events to the journal only: systemd would put its console output
// there beside them.
TEST_F(ServedServiceTest, ReportsReadyOnceListeningAndStoppingOnSigtermAndWritesNoConsole)
{
    NotifySocket notify(socketDirectory_);
    ServerProcess server(runnableArguments(), withNotifySocket(notify.path()));

    const auto beforeReady = notify.waitFor("READY=1");
    // These are the messages that came ahead of READY=1.
    for (const auto& message : beforeReady) {
        EXPECT_THAT(message, ::testing::Not(HasSubstr("STOPPING=1")));
    }
    EXPECT_NO_THROW(connectToLoopback(port())) << "READY=1 came before the server listened";

    server.sendSignal(SIGTERM);
    notify.waitFor("STOPPING=1");
    EXPECT_EQ(server.waitForExit(), 0);
    EXPECT_EQ(server.output(Stream::standardOutput), "");
    EXPECT_EQ(server.output(Stream::standardError), "");
    // The server has exited, so whatever it sent is already queued, and a zero timeout is enough
    // to drain it.
    while (const auto message = notify.receive(0ms)) {
        EXPECT_FALSE(NotifySocket::holdsLine(*message, "READY=1")) << "READY=1 after STOPPING=1";
    }
}

TEST_F(ServiceModeTest, FailedStartExitsWithCodeOneAndNeverReportsReady)
{
    // The arguments stay valid; it is the start itself that fails, for want of the key.
    std::filesystem::remove(configDirectory_ / "private/corvane-server.key.pem");
    NotifySocket notify(socketDirectory_);
    ServerProcess server(runnableArguments(), withNotifySocket(notify.path()));

    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_EQ(server.output(Stream::standardError), "") << "the journal has it already";
    // Other messages would be acceptable; READY=1 would tell systemd that the start had succeeded.
    while (const auto message = notify.receive(0ms)) {
        EXPECT_FALSE(NotifySocket::holdsLine(*message, "READY=1")) << *message;
    }
}

struct ConsoleCase {
    const char* name;
    std::optional<std::string> notifySocket;
};

void PrintTo(const ConsoleCase& consoleCase, std::ostream* stream)
{
    *stream << consoleCase.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside that of ServiceModeTest.
class ConsoleModeTest : public ServiceModeTest,
                        public ::testing::WithParamInterface<ConsoleCase> { };

TEST_P(ConsoleModeTest, RunsUntilSigtermAndShutsDownWithCodeZero)
{
    ServerProcess server(runnableArguments(), withNotifySocket(GetParam().notifySocket));
    // The signal has to meet a server that is running, not one that is still starting.
    server.waitForLine(Stream::standardOutput, listeningText);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
    // What comes before the last line depends on the port and the temporary path, so only the end
    // is compared.
    EXPECT_THAT(server.output(Stream::standardOutput), ::testing::EndsWith(shutdownLine));
    EXPECT_EQ(server.output(Stream::standardError), "");
}

TEST_F(ServedServiceTest, SighupReloadsTheCertificateForNewClientsAndKeepsTheConnectedOnes)
{
    const auto firstCa = install(makeTestChain(), "first-ca.pem");
    NotifySocket notify(socketDirectory_);
    ServerProcess server(runnableArguments(), withNotifySocket(notify.path()));
    notify.waitFor("READY=1");
    client::Client before(clientOptions(firstCa, "before"));
    ASSERT_EQ(before.serverInfo(), std::vector<std::string> {"before"});

    const auto secondCa = install(makeTestChain(), "second-ca.pem");
    server.sendSignal(SIGHUP);
    // The status the reload ends with may come between the two.
    const auto beforeReady = notify.waitFor("READY=1");
    const auto reloading = std::find_if(beforeReady.begin(), beforeReady.end(),
        [](const std::string& message) { return NotifySocket::holdsLine(message, "RELOADING=1"); });
    ASSERT_NE(reloading, beforeReady.end()) << ::testing::PrintToString(beforeReady);
    EXPECT_THAT(*reloading, ::testing::ContainsRegex("(^|\n)MONOTONIC_USEC=[0-9]+($|\n)"));

    EXPECT_THROW(client::Client(clientOptions(firstCa, "old-ca")), client::TlsError);
    client::Client after(clientOptions(secondCa, "after"));
    EXPECT_THAT(after.serverInfo(), ::testing::UnorderedElementsAre("before", "after"));
    EXPECT_THAT(before.serverInfo(), ::testing::UnorderedElementsAre("before", "after"));

    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

TEST_F(ServedServiceTest, SighupWithABrokenConfigurationKeepsServingAndReportsReadyAgain)
{
    NotifySocket notify(socketDirectory_);
    ServerProcess server(runnableArguments(), withNotifySocket(notify.path()));
    notify.waitFor("READY=1");

    configDirectory_.write("config.json", "{\"port\": ");
    server.sendSignal(SIGHUP);
    EXPECT_THAT(notify.waitFor("READY=1"),
        ::testing::Contains(::testing::ContainsRegex(
            "^STATUS=0 clients connected; certificate valid until [^;]+; reload failed at "
            "[0-9-]+ [0-9:]+ UTC: .*config.json:1:10: ")));
    EXPECT_NO_THROW(connectToLoopback(port()));
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

TEST_F(ServedServiceTest, StatusShowsTheConnectedClientsAndTheCertificateExpiry)
{
    const auto chain = makeTestChain();
    const auto ca = install(chain, "ca.pem");
    NotifySocket notify(socketDirectory_);
    ServerProcess server(runnableArguments(), withNotifySocket(notify.path()));
    const std::string status = "clients connected; certificate valid until "
        + ssl::formatUtc(ssl::certificateValidity(*chain.server.certificate).notAfter);
    // The status comes first, so that the service manager has it once the start returns;
    // READY=1 alone says that the server listens.
    const auto beforeReady = notify.waitFor("READY=1");
    EXPECT_TRUE(std::ranges::any_of(beforeReady, [&](const std::string& message) {
        return NotifySocket::holdsLine(message, "STATUS=0 " + status);
    })) << "no status before READY=1";
    {
        client::Client first(clientOptions(ca));
        client::Client second(clientOptions(ca));
        notify.waitFor("STATUS=2 " + status);
    }
    notify.waitFor("STATUS=0 " + status);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(WithoutNotifySocket, ConsoleModeTest,
    ::testing::Values(ConsoleCase {"Unset", std::nullopt}, ConsoleCase {"Empty", ""}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace vardune::test
