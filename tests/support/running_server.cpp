#include "tests/support/running_server.h"

#include "tests/support/test_certificates.h"

#include <signal.h>

#include <string>

namespace vardune::test {

RunningServer::RunningServer()
{
    static const TestChain chain = makeTestChain();
    const auto configDirectory = directory_.makeDirectory("config");
    directory_.write("config/certs/corvane-server.pem", chain.chainPem());
    directory_.write("config/private/corvane-server.key.pem", chain.server.keyPem());
    caFile_ = directory_.write("ca.pem", chain.ca.certificatePem());
    directory_.write(
        "config/config.json", "{\"port\": " + std::to_string(reserved_.port()) + "}\n");

    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string> {"-ConfigDir", configDirectory.string()});
    process_->waitForLine(Stream::standardOutput, "Listening for incoming connections on port ");
}

// Members are destroyed in reverse order, so the process goes before the directory it was started
// with.
RunningServer::~RunningServer() = default;

int RunningServer::stop()
{
    process_->sendSignal(SIGTERM);
    return process_->waitForExit();
}

} // namespace vardune::test
