#pragma once

#include "tests/support/reserved_port.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace vardune::test {

// The real server binary, listening on a port reserved for the life of the object, with a
// certificate chain made for the test: a configuration directory with config.json (the
// port) and the chain and key under their default names, and beside it the CA file that
// clients trust. Constructed, it listens.
class RunningServer {
public:
    RunningServer();
    ~RunningServer();

    std::uint16_t port() const noexcept { return reserved_.port(); }
    const std::filesystem::path& caFile() const noexcept { return caFile_; }
    ServerProcess& process() noexcept { return *process_; }

    // SIGTERM, then waits for the exit; returns the exit code.
    int stop();

private:
    TempDir directory_;
    std::filesystem::path caFile_;
    ReservedPort reserved_;
    std::unique_ptr<ServerProcess> process_;
};

} // namespace vardune::test
