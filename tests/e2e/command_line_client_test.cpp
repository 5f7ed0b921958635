#include "client/client.h"
#include "tests/support/dev_config.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vardune::test {
namespace {

struct Result {
    int exitCode;
    std::string standardOutput;
    std::string standardError;
};

// An empty file gives an empty string: inserting no characters sets the fail bit on the string
// stream, but str() still works. A file that cannot be opened gives the same result.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// corvane-client against the development configuration that `make run` uses, on a port
// the kernel picks.
class CommandLineClientTest : public testing::Test {
protected:
    void SetUp() override { makeDevConfig(dir_); }

    // Waiting for the line does two jobs: it holds the test back until the server accepts
    // connections, and it is the only source of the port number.
    void startServer()
    {
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string> {"-ConfigDir", dir_.path().native()});
        const std::string prefix = "Listening for incoming connections on port ";
        const auto line = server_->waitForLine(Stream::standardOutput, prefix);
        port_ = line.substr(line.find(prefix) + prefix.size());
        // One character follows the number in that line. It has to go, because port_ is pasted
        // into command lines and into an expected message.
        port_.pop_back();
    }

    void stopServer()
    {
        server_->sendSignal(SIGTERM);
        EXPECT_EQ(server_->waitForExit(), 0);
        EXPECT_EQ(server_->output(Stream::standardError), "");
        server_.reset();
    }

    void TearDown() override
    {
        if (server_)
            stopServer();
    }

    // `corvane-client connect` with the given options, against the server.
    ServerProcess startConnect(std::vector<std::string> options)
    {
        options.insert(options.begin(), {"--port", port_, "--ca-file", caFile()});
        options.emplace_back("connect");
        ServerProcessOptions client;
        client.program = CORVANE_CLIENT_BINARY;
        return ServerProcess(std::move(options), std::move(client));
    }

    // A bash command line; a redirection of standard output in it takes the place of ours.
    Result runCommand(const std::string& commandLine)
    {
        const auto out = output_ / "out";
        const auto err = output_ / "err";
        std::filesystem::remove(out);
        std::string quoted = "'";
        for (const char c : commandLine)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        const std::string command
            = "bash -c " + quoted + " >" + out.native() + " 2>" + err.native() + " </dev/null";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
    }

    Result runClient(const std::string& arguments)
    {
        return runCommand(std::string(CORVANE_CLIENT_BINARY) + " " + arguments);
    }

    std::string caFile() const { return (dir_ / "certs/corvane-dev-ca.pem").native(); }

    TempDir dir_;
    TempDir output_;
    // Declared after dir_, so it is destroyed before the directory that holds the server's
    // configuration.
    std::unique_ptr<ServerProcess> server_;
    std::string port_;
};

TEST_F(CommandLineClientTest, InfoPrintsTheClientsOwnName)
{
    startServer();
    const auto result = runClient("--port " + port_ + " --ca-file " + caFile() + " info");
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "corvane-client\n");
    EXPECT_EQ(result.standardError, "");

    const auto named = runClient(
        "--host 127.0.0.1 --port " + port_ + " --ca-file " + caFile() + " --name 'a b' info");
    EXPECT_EQ(named.standardOutput, "a b\n");
}

TEST_F(CommandLineClientTest, InfoEscapesControlCharactersInNames)
{
    startServer();
    struct Case {
        std::string clientName;
        std::string shown;
    };
    // The name with C2 85 is the two-byte UTF-8 form of the control character U+0085 and must be
    // escaped as one character, while the last name, also with a two-byte character, must pass
    // unchanged. A backslash is doubled so that a name containing the text \n cannot be mistaken
    // for an escaped line break.
    const std::vector<Case> cases = {
        {"\x1B[2Jcleared", "\\x1b[2Jcleared"},
        {"two\nlines", "two\\nlines"},
        {"bell\a", "bell\\x07"},
        {"next\xC2\x85line", "next\\u0085line"},
        {"back\\slash", "back\\\\slash"},
        {"Zo\xC3\xAB", "Zo\xC3\xAB"},
    };
    client::ClientOptions options;
    options.port = static_cast<std::uint16_t>(std::stoi(port_));
    options.caFile = caFile();
    // Keeps the clients alive, and so their connections open, until runClient has asked for the
    // list.
    std::vector<std::unique_ptr<client::Client>> named;
    // The asking client is listed too, under its default name.
    std::vector<std::string> expected = {"corvane-client"};
    for (const auto& c : cases) {
        options.clientName = c.clientName;
        named.push_back(std::make_unique<client::Client>(options));
        expected.push_back(c.shown);
    }

    const auto result = runClient("--port " + port_ + " --ca-file " + caFile() + " info");
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    std::vector<std::string> lines;
    std::istringstream output(result.standardOutput);
    for (std::string line; std::getline(output, line);)
        lines.push_back(line);
    // Sorting both sides makes the check independent of the order in which the server lists its
    // clients. An unescaped line break in a name would still fail it, by giving one line too many.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(CommandLineClientTest, UsageErrorsExitWithTwoBeforeConnecting)
{
    const std::string longName(256, 'n');
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown option", "--colour info", "unknown option --colour"},
        {"unknown short option", "-x info", "unknown option -x"},
        {"unknown option last", "info --colour", "unknown option --colour"},
        {"no command", "--port 1", "no command given"},
        {"unknown command", "list", "unknown command \"list\""},
        {"two commands", "info connect", "unexpected argument \"connect\""},
        {"missing value", "info --host", "option --host needs a value"},
        {"value for a flag", "--json=yes info", "option --json takes no value"},
        {"bad port", "--port=65536 info", "invalid port \"65536\""},
        {"bad UUID", "--uuid 123 info", "invalid UUID \"123\""},
        {"name over 255 bytes", "--name " + longName + " info",
            "the client name is longer than 255 bytes"},
        {"name not UTF-8", "--name $'a\\xffb' info", "the client name is not valid UTF-8"},
        {"--json with connect", "--json connect", "--json applies to the info command only"},
        {"--reconnect with info", "--reconnect info",
            "--reconnect applies to the connect command only"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Port 1 refuses: a client that connected anyway would exit with 1.
        const auto result = runClient("--port 1 " + testCase.arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError,
            "corvane-client: " + testCase.message
                + "\nTry 'corvane-client --help' for more information.\n");
    }
}

TEST_F(CommandLineClientTest, FailuresExitWithOneAndSayWhatToDo)
{
    startServer();
    TempDir other;
    ASSERT_EQ(std::system((std::string(CORVANE_SOURCE_DIR) + "/scripts/make-dev-certs "
                  + other.path().native() + " >/dev/null")
                              .c_str()),
        0);
    struct Case {
        const char* name;
        std::string commandLine;
        std::string message;
    };
    const std::string server = CORVANE_CLIENT_BINARY " --port " + port_ + " ";
    const std::vector<Case> cases = {
        {"untrusted server",
            server + "--ca-file " + (other / "certs/corvane-dev-ca.pem").native() + " info",
            "corvane-client: TLS failure: the server certificate was not accepted: self-signed "
            "certificate in certificate chain; --ca-file and --ca-path choose the certificates to "
            "trust\n"},
        {"the system's store, which lacks the development CA",
            "env -u SSL_CERT_FILE -u SSL_CERT_DIR " + server + "info",
            "corvane-client: TLS failure: the server certificate was not accepted: self-signed "
            "certificate in certificate chain; --ca-file and --ca-path choose the certificates to "
            "trust\n"},
        {"other name",
            server + "--ca-file " + caFile() + " --host 127.0.0.1 --server-name example.org info",
            "corvane-client: TLS failure: the server certificate is not valid for "
            "\"example.org\"; it is checked for the host name unless --server-name gives "
            "another\n"},
        {"other address", server + "--ca-file " + caFile() + " --host 127.0.0.2 info",
            "corvane-client: TLS failure: the server certificate is not valid for "
            "\"127.0.0.2\"; it is checked for the host name unless --server-name gives "
            "another\n"},
        {"missing CA file", server + "--ca-file " + (other / "none.pem").native() + " info",
            "corvane-client: TLS failure: could not load CA certificates from \""
                + (other / "none.pem").native() + "\""},
        {"directory as CA file", server + "--ca-file " + other.path().native() + " info",
            "corvane-client: TLS failure: \"" + other.path().native()
                + "\" is a directory: give it with --ca-path\n"},
        {"file as CA directory", server + "--ca-path " + caFile() + " info",
            "corvane-client: TLS failure: \"" + caFile() + "\" is not a directory\n"},
        {"standard output full", server + "--ca-file " + caFile() + " info >/dev/full",
            "corvane-client: could not write to standard output: No space left on device\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto result = runCommand(testCase.commandLine);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.standardOutput, "");
        if (testCase.message.ends_with('\n'))
            EXPECT_EQ(result.standardError, testCase.message);
        else
            EXPECT_EQ(result.standardError.rfind(testCase.message, 0), 0U) << result.standardError;
    }
}

TEST_F(CommandLineClientTest, TrustComesFromTheSystemStoreOrFromTheGivenFileAndDirectory)
{
    startServer();
    // The hashed directory that c_rehash makes, made here with OpenSSL's own subject hash.
    TempDir hashed;
    const std::string hashCommand = "ln -s " + caFile() + " " + hashed.path().native()
        + "/$(openssl x509 -hash -noout -in " + caFile() + ").0";
    ASSERT_EQ(std::system(hashCommand.c_str()), 0);
    const std::string client = CORVANE_CLIENT_BINARY " --port=" + port_ + " ";
    const std::string commandLines[] = {
        // OpenSSL's system store, moved by its own variable onto the development CA.
        "SSL_CERT_FILE=" + caFile() + " " + client + "info",
        client + "--ca-file=" + caFile() + " info",
        client + "--ca-path " + hashed.path().native() + " info",
    };
    for (const auto& commandLine : commandLines) {
        SCOPED_TRACE(commandLine);
        const auto result = runCommand(commandLine);
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, "corvane-client\n");
    }
}

TEST_F(CommandLineClientTest, InfoJsonPrintsTheNamesAsAnArrayOfEscapedStrings)
{
    startServer();
    client::ClientOptions options;
    options.port = static_cast<std::uint16_t>(std::stoi(port_));
    options.caFile = caFile();
    options.clientName = "say \"hi\"\n\x1B[2J";
    const client::Client named(options);

    const auto result = runClient("--port " + port_ + " --ca-file " + caFile() + " info --json");
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    const std::string first = R"("corvane-client")";
    const std::string second = R"("say \"hi\"\n\u001b[2J")";
    EXPECT_TRUE(result.standardOutput == "[" + first + "," + second + "]\n"
        || result.standardOutput == "[" + second + "," + first + "]\n")
        << result.standardOutput;
}

TEST_F(CommandLineClientTest, RefusedConnectionExitsWithOne)
{
    startServer();
    stopServer();
    const auto result = runClient("--port " + port_ + " --ca-file " + caFile() + " info");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardError,
        "corvane-client: could not connect to localhost port " + port_ + ": Connection refused\n");
}

TEST_F(CommandLineClientTest, ConnectStaysAndAnswersPingsUntilInterrupted)
{
    startServer();
    const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    ServerProcess connected = startConnect({"--name", "stayer", "--uuid", uuid});
    connected.waitForLine(Stream::standardOutput,
        "Connected to localhost port " + port_ + " as \"stayer\"; press Ctrl+C to disconnect.");

    // A second connection of the same client is registered only after the first answered
    // its ping.
    client::ClientOptions options;
    options.port = static_cast<std::uint16_t>(std::stoi(port_));
    options.caFile = caFile();
    options.clientName = "second";
    options.clientUuid = uuid;
    client::Client second(options);
    auto names = second.serverInfo();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"second", "stayer"}));

    connected.sendSignal(SIGINT);
    EXPECT_EQ(connected.waitForExit(), 0);
    EXPECT_EQ(connected.output(Stream::standardError), "");
}

TEST_F(CommandLineClientTest, ConnectSaysWhenTheServerClosesTheConnection)
{
    startServer();
    ServerProcess connected = startConnect({});
    connected.waitForLine(Stream::standardOutput, "Connected to");
    stopServer();
    EXPECT_EQ(connected.waitForExit(), 1);
    EXPECT_EQ(connected.output(Stream::standardError),
        "corvane-client: the server closed the connection\n");
}

TEST_F(CommandLineClientTest, ConnectReconnectsToARestartedServerAfterABoundedRandomWait)
{
    startServer();
    ServerProcess connected = startConnect({"--reconnect"});
    connected.waitForLine(Stream::standardOutput, "Connected to");

    stopServer();
    // The first wait is drawn between 0.5 s and 1 s; while the server is away every
    // attempt is refused and the ceiling doubles.
    const std::string closed = connected.waitForLine(Stream::standardError,
        "corvane-client: the server closed the connection; connecting again in ");
    const double firstWait = std::stod(closed.substr(closed.rfind(' ', closed.size() - 3)));
    EXPECT_GE(firstWait, 0.5);
    EXPECT_LE(firstWait, 1.0);
    const std::string refused
        = connected.waitForLine(Stream::standardError, "Connection refused; connecting again in ");
    const double secondWait = std::stod(refused.substr(refused.rfind(' ', refused.size() - 3)));
    EXPECT_GE(secondWait, 1.0);
    EXPECT_LE(secondWait, 2.0);

    // The same port again.
    dir_.write("config.json",
        R"({"port": )" + port_
            + R"(, "serverCertificate": {"certificatePath": )"
              R"("corvane-server.pem", "privateKeyPath": "corvane-server.key.pem"}})");
    startServer();
    connected.waitForLine(Stream::standardOutput, "Connected to", 2, std::chrono::seconds(30));
    client::ClientOptions options;
    options.port = static_cast<std::uint16_t>(std::stoi(port_));
    options.caFile = caFile();
    options.clientName = "observer";
    auto names = client::Client(options).serverInfo();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"corvane-client", "observer"}));

    connected.sendSignal(SIGINT);
    EXPECT_EQ(connected.waitForExit(), 0);
}

TEST_F(CommandLineClientTest, HelpAndVersionGoToStandardOutputAndExitWithZero)
{
    for (const char* option : {"--help", "-h", "info --help"}) {
        SCOPED_TRACE(option);
        const auto result = runClient(option);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(
            result.standardOutput.rfind("Usage: corvane-client [options] <command>\n", 0), 0U);
        EXPECT_NE(result.standardOutput.find("--reconnect"), std::string::npos);
        EXPECT_EQ(result.standardError, "");
    }
    const auto version = runClient("--version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.standardOutput, "corvane-client version 1.0\n");
    EXPECT_EQ(version.standardError, "");
}

} // namespace
} // namespace vardune::test
