/*
 * Runs the corvane-client binary as a separate process against a real server process and checks
 * its exit codes, output and signal handling. Each test gets its own development configuration,
 * and startServer learns the port from the server's output before a client is run. Most tests then
 * call runClient, which blocks until the client ends, while the connect test spawns the client
 * itself so that it can act while the client is still running. Unless a test has already ended its
 * server, TearDown stops it and requires a successful exit with nothing on standard error.
 */
#include "client/client.h"
#include "tests/support/dev_config.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

    void TearDown() override
    {
        // Empty in tests that start no server or have already reset it.
        if (server_) {
            server_->sendSignal(SIGTERM);
            EXPECT_EQ(server_->waitForExit(), 0);
            EXPECT_EQ(server_->output(Stream::standardError), "");
        }
    }

    // The shell parses the arguments, so a caller quotes a value with a space itself, as in --name
    // 'a b'. Both output files are overwritten by each call, which is why their text is copied
    // into the Result. Standard input is /dev/null, so the client cannot wait for a terminal.
    Result runClient(const std::string& arguments)
    {
        const auto out = output_ / "out";
        const auto err = output_ / "err";
        const std::string command = std::string(CORVANE_CLIENT_BINARY) + " " + arguments + " >"
            + out.native() + " 2>" + err.native() + " </dev/null";
        const int status = std::system(command.c_str());
        // std::system returns a wait status and not an exit code, so it has to be unpacked first;
        // -1 stands for any end other than a normal exit.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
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

TEST_F(CommandLineClientTest, FailuresExitWithOneAndAClearMessage)
{
    startServer();
    TempDir other;
    // A second run of the script makes a CA file with the same name that did not sign the running
    // server's certificate.
    ASSERT_EQ(std::system((std::string(CORVANE_SOURCE_DIR) + "/scripts/make-dev-certs "
                  + other.path().native() + " >/dev/null")
                              .c_str()),
        0);
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    // The "other name" case uses the right CA and a reachable host, so only the check of the
    // certificate's name can fail.
    const std::vector<Case> cases = {
        {"untrusted server",
            "--port " + port_ + " --ca-file " + (other / "certs/corvane-dev-ca.pem").native()
                + " info",
            "corvane-client: TLS failure: the server certificate was not accepted"},
        {"other name",
            "--port " + port_ + " --ca-file " + caFile()
                + " --host 127.0.0.1 --server-name example.org info",
            "corvane-client: TLS failure: the server certificate was not accepted"},
        {"missing CA file",
            "--port " + port_ + " --ca-file " + (other / "none.pem").native() + " info",
            "corvane-client: TLS failure: could not load CA certificates"},
        {"unknown option", "--colour info", "corvane-client: unknown option --colour"},
        {"no command", "--ca-file " + caFile(), "corvane-client: no command given"},
        {"bad UUID", "--uuid 123 --ca-file " + caFile() + " info",
            "corvane-client: invalid UUID \"123\""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto result = runClient(testCase.arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.standardOutput, "");
        // rfind with position 0 matches only at the start, so the message must come first but more
        // text may follow it.
        EXPECT_EQ(result.standardError.rfind(testCase.message, 0), 0U) << result.standardError;
    }
}

TEST_F(CommandLineClientTest, RefusedConnectionExitsWithOne)
{
    startServer();
    server_->sendSignal(SIGTERM);
    ASSERT_EQ(server_->waitForExit(), 0);
    // Leaves TearDown nothing to signal or wait for, as this server has already been waited for.
    // Its port is now free, so the connection below is refused.
    server_.reset();
    const auto result = runClient("--port " + port_ + " --ca-file " + caFile() + " info");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardError,
        "corvane-client: could not connect to localhost port " + port_ + ": Connection refused\n");
}

TEST_F(CommandLineClientTest, ConnectStaysAndAnswersPingsUntilInterrupted)
{
    startServer();
    const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    // runClient would block until the client ended, and the later signal needs the client's own
    // pid, so the process is spawned directly with its standard output on a pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string port = port_;
    // A named copy, because caFile() returns a temporary and argv keeps only a pointer into the
    // string.
    const std::string ca = caFile();
    std::vector<const char*> argv = {CORVANE_CLIENT_BINARY, "--port", port.c_str(), "--ca-file",
        ca.c_str(), "--name", "stayer", "--uuid", uuid.c_str(), "connect", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, CORVANE_CLIENT_BINARY, &actions, nullptr,
                  const_cast<char* const*>(argv.data()), environ),
        0);
    // The write end is closed in this process as well; otherwise a client that exits without
    // printing a line would leave the read loop below waiting for an end of file that never comes.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string line;
    char c = 0;
    // Reads up to the first line break only, since the client stays running and the pipe would not
    // reach its end. The line also shows that the client is connected before the second one
    // starts.
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(pipeFds[0]);
    EXPECT_EQ(line.rfind("Connected to localhost port " + port_, 0), 0U) << line;

    // A second connection of the same client is registered only after the first answered
    // its ping.
    client::ClientOptions options;
    options.port = static_cast<std::uint16_t>(std::stoi(port_));
    options.caFile = caFile();
    options.clientName = "second";
    options.clientUuid = *client::parseUuid(uuid);
    client::Client second(options);
    auto names = second.serverInfo();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"second", "stayer"}));

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Without handling of its own, SIGINT would kill the client and WIFEXITED would be false, so
    // this shows an orderly exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CommandLineClientTest, HelpDescribesTheCommandsAndExitsWithZero)
{
    // No server is started, so the help must come without a connection.
    const auto result = runClient("--help");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.standardOutput.find("info"), std::string::npos);
    EXPECT_NE(result.standardOutput.find("connect"), std::string::npos);
    EXPECT_EQ(result.standardError, "");
}

} // namespace
} // namespace vardune::test
