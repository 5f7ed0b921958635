#pragma once

#include "tests/support/temp_dir.h"
#include "utils/base/unique_fd.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vardune::test {

// The datagram socket that systemd hands a notify-type service in NOTIFY_SOCKET, played by
// a test: bound to a path in `directory`, which must outlive it. Not thread-safe.
class NotifySocket {
public:
    explicit NotifySocket(const TempDir& directory);

    // The value for NOTIFY_SOCKET.
    const std::string& path() const noexcept { return path_; }

    // The next message, or nothing if none arrives within `timeout` (0: only one that is
    // already there).
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

    // Receives until a message holds `assignment` (such as "READY=1") as one of its lines
    // and returns the messages that came before it. Throws std::runtime_error, naming
    // what did come, when none does within `timeout`.
    std::vector<std::string> waitFor(const std::string& assignment,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    static bool holdsLine(const std::string& message, const std::string& assignment);

private:
    std::string path_;
    UniqueFd socket_;
};

} // namespace vardune::test
