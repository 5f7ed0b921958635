#pragma once

#include "utils/base/unique_fd.h"

#include <cstdint>

namespace vardune::test {

// A port for a server that the test starts, held for the life of the object: bound with
// SO_REUSEADDR but not listening, which lets the server (also SO_REUSEADDR) listen on it
// while the kernel hands it to no one else, before the server binds it and after it ends.
// A connection to it while no server listens is refused. Throws std::system_error.
class ReservedPort {
public:
    ReservedPort();

    std::uint16_t port() const noexcept { return port_; }

private:
    UniqueFd socket_;
    std::uint16_t port_ = 0;
};

} // namespace vardune::test
