#include "tests/support/running_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace vardune::test {
namespace {

// Runs the openssl command, a client that shares nothing with the server, against the real
// server with an empty standard input; returns its exit status and everything it printed.
std::pair<int, std::string> runOpensslClient(RunningServer& server, const std::string& options)
{
    const std::string command = "openssl s_client -connect 127.0.0.1:"
        + std::to_string(server.port()) + " -CAfile " + server.caFile().native()
        + " -verify_hostname localhost -verify_return_error " + options + " </dev/null 2>&1";
    FILE* output = ::popen(command.c_str(), "r");
    std::string printed;
    char chunk[4096];
    while (const std::size_t count = std::fread(chunk, 1, sizeof chunk, output)) {
        printed.append(chunk, count);
    }
    return {::pclose(output), printed};
}

TEST(TlsHandshakeTest, Tls13ClientVerifiesTheServerChain)
{
    RunningServer server;
    const auto [status, printed] = runOpensslClient(server, "-tls1_3");
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("New, TLSv1.3, Cipher is"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Verify return code: 0 (ok)"), std::string::npos) << printed;
}

TEST(TlsHandshakeTest, Tls12ClientIsRefused)
{
    RunningServer server;
    const auto [status, printed] = runOpensslClient(server, "-tls1_2");
    EXPECT_NE(status, 0) << printed;
    EXPECT_NE(printed.find("alert protocol version"), std::string::npos) << printed;
}

} // namespace
} // namespace vardune::test
