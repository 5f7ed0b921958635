/*
 * Starts the server as a child process on a configuration written for it and learns from its
 * output when it is ready. The certificate files and config.json have to exist before the process
 * starts. Once the constructor returns, the server has announced its port, so clients can connect.
 */
#include "tests/support/running_server.h"

#include "tests/support/test_certificates.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace vardune::test {
namespace {

// A port that was free a moment ago; the server binds it with SO_REUSEADDR.
std::uint16_t freeLoopbackPort()
{
    // The port field stays 0, so the kernel picks one and getsockname reads it back. The probe
    // closes on return, which frees the port for the server.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::system_error(errno, std::system_category(), "could not find a free port");
    return ntohs(address.sin_port);
}

} // namespace

RunningServer::RunningServer()
{
    // Generated once and shared by all instances in the test process.
    static const TestChain chain = makeTestChain();
    const auto configDirectory = directory_.makeDirectory("config");
    directory_.write("config/certs/corvane-server.pem", chain.chainPem());
    directory_.write("config/private/corvane-server.key.pem", chain.server.keyPem());
    caFile_ = directory_.write("ca.pem", chain.ca.certificatePem());
    const auto chosen = freeLoopbackPort();
    directory_.write("config/config.json", "{\"port\": " + std::to_string(chosen) + "}\n");

    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string> {"-ConfigDir", configDirectory.string()});
    const std::string prefix = "Listening for incoming connections on port ";
    const auto line = process_->waitForLine(Stream::standardOutput, prefix);
    // Takes the digits after the prefix, so a line ending in "port 40123" gives 40123.
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(line.find(prefix) + prefix.size())));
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
