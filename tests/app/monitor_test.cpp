#include "app/monitor.h"

#include "app/application.h"
#include "app/command_line.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <stdexcept>
#include <string>

namespace vardune::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The whole response to one request; the monitor closes the connection after an HTTP/1.0
// request.
std::string fetch(std::uint16_t port, std::string_view path)
{
    auto socket = test::connectToLoopback(port);
    test::sendAll(socket.get(), "GET " + std::string(path) + " HTTP/1.0\r\n\r\n");
    std::string response;
    char buffer[4096];
    while (const auto received = test::receiveSome(socket.get(), buffer, sizeof buffer))
        response.append(buffer, received);
    return response;
}

// An application configured as the start configures it, whose server never runs: the
// monitor reads it as it would read a running one.
class MonitorTest : public ::testing::Test {
protected:
    MonitorTest()
    {
        const auto certificate
            = test::makeTestCertificate("monitored", nullptr, false, NID_secp521r1, {});
        directory_.write("config.json", R"({"port": 0})");
        directory_.write("certs/corvane-server.pem", certificate.certificatePem());
        directory_.write("private/corvane-server.key.pem", certificate.keyPem());
        commandLine_.configDirectories = {directory_.path()};
        testing::internal::CaptureStdout();
        application_.configure();
        testing::internal::GetCapturedStdout();
    }

    test::TempDir directory_;
    CommandLine commandLine_;
    Application application_ {commandLine_};
};

TEST_F(MonitorTest, HealthIsGoodUntilTheServerStops)
{
    const Monitor monitor(application_, {"127.0.0.1", 0});
    EXPECT_THAT(fetch(monitor.port(), "/healthz"), StartsWith("HTTP/1.1 200 OK\r\n"));

    application_.stop();

    const auto stopping = fetch(monitor.port(), "/healthz");
    EXPECT_THAT(stopping, StartsWith("HTTP/1.1 503 "));
    EXPECT_THAT(stopping, HasSubstr("\r\n\r\nstopping\n"));
}

TEST_F(MonitorTest, APortInUseFailsTheStartWithTheAddress)
{
    const Monitor first(application_, {"127.0.0.1", 0});
    try {
        const Monitor second(application_, {"127.0.0.1", first.port()});
        FAIL() << "a second monitor listened on the port of the first";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(),
            StartsWith("failed to open the monitor on 127.0.0.1:" + std::to_string(first.port())));
    }
}

} // namespace
} // namespace vardune::app
