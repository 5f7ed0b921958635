#pragma once

#include "tests/support/temp_dir.h"
#include "utils/base/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardune::test {

enum class Stream { standardOutput, standardError };

struct ServerProcessOptions {
    // The directory the server sees as /run/lock. Empty: one of its own, so the server
    // never meets another one's instance lock. Give two servers the same directory to let
    // them meet. Honoured when the tests run as root (a private mount namespace, which has
    // no system bus either); without root every server uses the machine's /run/lock.
    std::filesystem::path lockDirectory;

    // Variables to set (a value) or remove (nullopt) in the server's environment, which is
    // otherwise the test's own less NOTIFY_SOCKET.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;

    // Empty: the test's own.
    std::filesystem::path workingDirectory;

    // The program to run in the server's place (the command-line client). Empty: the server.
    std::filesystem::path program;
};

// The real server binary started with `arguments` (after the program name), its standard
// output and error captured, its standard input empty. Not thread-safe: one test thread
// drives it. The destructor kills the server with SIGKILL if it still runs.
//
// Waits are event-driven (poll on the output pipes and a pidfd) and end early as soon as
// what they wait for has happened. Waits throw std::runtime_error, with everything the
// server printed so far, when the timeout passes or the awaited output can no longer come.
class ServerProcess {
public:
    using Milliseconds = std::chrono::milliseconds;
    static constexpr Milliseconds defaultTimeout {10'000};

    explicit ServerProcess(
        std::vector<std::string> arguments = {}, ServerProcessOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Returns the first complete line (without its newline) on `stream` that contains
    // `text`, waiting for it if it has not arrived yet.
    std::string waitForLine(
        Stream stream, std::string_view text, Milliseconds timeout = defaultTimeout);
    // The same for the `count`th such line (1 is the first).
    std::string waitForLine(
        Stream stream, std::string_view text, std::size_t count, Milliseconds timeout);

    // Whether a complete line with `text` is already on `stream`: reads what the server has
    // written so far and never waits, so it tells what happened before a given moment.
    bool hasWrittenLine(Stream stream, std::string_view text);

    // Sends a signal to the server; does nothing once it has been reaped.
    void sendSignal(int signal);

    // Waits until the server has ended and both streams are closed. Returns its exit code,
    // or 128 plus the signal number if a signal ended it.
    int waitForExit(Milliseconds timeout = defaultTimeout);

    // Everything that arrived on the stream so far.
    const std::string& output(Stream stream) const noexcept;

    // The directory the server sees as /run/lock; empty when it is not isolated.
    const std::filesystem::path& lockDirectory() const noexcept { return lockDirectory_; }

private:
    // Reads what is available and notes the server's end; false if the deadline passed.
    bool pump(std::chrono::steady_clock::time_point deadline);
    // Reads what is in the output pipes without waiting; closes a pipe at its end.
    void readPipes();
    [[noreturn]] void fail(const std::string& what) const;

    std::unique_ptr<TempDir> ownLockDirectory_;
    std::filesystem::path lockDirectory_;
    pid_t pid_ = -1;
    UniqueFd pidFd_;
    UniqueFd pipes_[2];
    std::string output_[2];
    std::optional<int> exitCode_;
};

} // namespace vardune::test
