/*
 * Runs the server on a development configuration made afresh for each test and checks how the
 * start ends. With the configuration left as it is, the server has to reach its listening line and
 * stop cleanly on SIGTERM. The two other tests first spoil the private key on disk and expect exit
 * code 1 with a fatal error. They have to do so before the server is created, since the key is
 * read during the start.
 */
#include "tests/support/dev_config.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vardune::test {
namespace {

// A development configuration made by the script, listening on a port the kernel picks.
class DevConfigTest : public testing::Test {
protected:
    void SetUp() override { makeDevConfig(dir_); }

    ServerProcess startServer()
    {
        ServerProcessOptions options;
        // Both search paths point into the test's own directory, so no configuration of the
        // account running the tests can be found through them.
        options.environment = {{"XDG_CONFIG_HOME", (dir_ / "base1").native()},
            {"XDG_CONFIG_DIRS", (dir_ / "base2").native()}};
        return ServerProcess({"-ConfigDir", dir_.path().native()}, options);
    }

    std::filesystem::path keyPath() const { return dir_ / "private/corvane-server.key.pem"; }

    TempDir dir_;
};

TEST_F(DevConfigTest, StartGetsThroughConfigurationAndTlsSetUp)
{
    ServerProcess server = startServer();
    server.waitForLine(Stream::standardOutput, "Listening for incoming connections on port");
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0) << server.output(Stream::standardError);
    EXPECT_EQ(server.output(Stream::standardError), "");
}

TEST_F(DevConfigTest, KeyOfAnotherCertificateEndsTheStart)
{
    // The new key is well formed but belongs to no certificate here, so it is the comparison of
    // the two that fails.
    const std::string command
        = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out "
        + keyPath().native() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ServerProcess server = startServer();
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_EQ(server.output(Stream::standardError),
        "FATAL ERROR: failed to load the key or key/certificate mismatch: x509 certificate "
        "routines: key values mismatch\n");
}

TEST_F(DevConfigTest, DamagedKeyEndsTheStart)
{
    std::ifstream in(keyPath());
    std::stringstream text;
    text << in.rdbuf();
    std::string key = text.str();
    // Six characters in the middle are overwritten, away from the PEM lines at both ends; a
    // question mark is not in the base64 alphabet.
    key.replace(key.size() / 2, 6, "??????");
    dir_.write("private/corvane-server.key.pem", key);

    ServerProcess server = startServer();
    EXPECT_EQ(server.waitForExit(), 1);
    const std::string prefix = "FATAL ERROR: failed to load the key or key/certificate mismatch: ";
    const std::string& error = server.output(Stream::standardError);
    EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
    // One more than the prefix allows for the final newline, so an error without any detail fails
    // here.
    EXPECT_GT(error.size(), prefix.size() + 1) << "OpenSSL's text follows";
}

} // namespace
} // namespace vardune::test
