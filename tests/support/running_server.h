#pragma once

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace vardune::test {

// The real server binary, listening on loopback with a certificate chain made for the
// test: a configuration directory with config.json (the port) and the chain and key under
// their default names, and beside it the CA file that clients trust.
class RunningServer {
public:
    RunningServer();
    ~RunningServer();

    std::uint16_t port() const noexcept { return port_; }
    const std::filesystem::path& caFile() const noexcept { return caFile_; }
    ServerProcess& process() noexcept { return *process_; }

    // SIGTERM, then waits for the exit; returns the exit code.
    int stop();

private:
    TempDir directory_;
    std::filesystem::path caFile_;
    std::unique_ptr<ServerProcess> process_;
    std::uint16_t port_ = 0;
};

} // namespace vardune::test
