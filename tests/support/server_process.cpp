#include "tests/support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vardune::test {
namespace {

using Clock = std::chrono::steady_clock;

// Binds the lock directory over /run/lock in a mount namespace of the server's own, points
// the system bus where none listens (a service of the machine's systemd would refuse the
// server), then becomes the server: the spawned pid is the server's pid.
constexpr const char* isolateScript
    = "mkdir -p /run/lock && mount --bind \"$0\" /run/lock"
      " && export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/lock/no-system-bus && exec \"$@\"";

[[noreturn]] void throwSystemError(const char* what)
{
    throw std::system_error(errno, std::system_category(), what);
}

// Root alone does not make mount namespaces possible (a container may lack the
// capability), so this asks the system once.
bool canIsolate()
{
    // The trial runs true under the same unshare options as the constructor, so a zero exit shows
    // that the namespace could be made. The answer is kept for the rest of the process.
    static const bool result = [] {
        if (::geteuid() != 0) {
            return false;
        }
        const char* const argv[]
            = {"unshare", "--mount", "--propagation", "private", "true", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int error = posix_spawnp(
            &pid, "unshare", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            return false;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return result;
}

// Starts from the test's environment and applies the options in order, so a later entry for the
// same name wins. NOTIFY_SOCKET is erased before that, which lets a test still set it on purpose.
std::vector<std::string> makeEnvironment(const ServerProcessOptions& options)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string_view::npos) {
            variables.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    variables.erase("NOTIFY_SOCKET");
    for (const auto& [name, value] : options.environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// The pointers lead into the strings of texts, so the vector has to outlive their use and must not
// change meanwhile. The null pointer marks the end of the list for exec.
std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::size_t indexOf(Stream stream)
{
    return stream == Stream::standardOutput ? 0 : 1;
}

} // namespace

ServerProcess::ServerProcess(std::vector<std::string> arguments, ServerProcessOptions options)
{
    std::vector<std::string> argv;
    if (canIsolate()) {
        if (options.lockDirectory.empty()) {
            ownLockDirectory_ = std::make_unique<TempDir>();
            lockDirectory_ = ownLockDirectory_->path();
        } else {
            lockDirectory_ = options.lockDirectory;
        }
        argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", isolateScript,
            lockDirectory_.string()};
    }
    argv.emplace_back(options.program.empty() ? CORVANE_SERVER_BINARY : options.program.native());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto environment = makeEnvironment(options);

    int outputPipe[2];
    int errorPipe[2];
    if (::pipe2(outputPipe, O_CLOEXEC) < 0) {
        throwSystemError("failed to make a pipe");
    }
    UniqueFd outputWrite(outputPipe[1]);
    pipes_[0].reset(outputPipe[0]);
    if (::pipe2(errorPipe, O_CLOEXEC) < 0) {
        throwSystemError("failed to make a pipe");
    }
    UniqueFd errorWrite(errorPipe[1]);
    pipes_[1].reset(errorPipe[0]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errorWrite.get(), 2);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    // The test may hold a termination handler that blocks these signals; the server must
    // start with a clean mask and default actions like any program.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&signals, signal);
    }
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto argumentPointers = pointersTo(argv);
    auto environmentPointers = pointersTo(environment);
    const int error = posix_spawnp(&pid_, argumentPointers[0], &actions, &attributes,
        argumentPointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        pid_ = -1;
        throw std::system_error(error, std::system_category(), "failed to start the server");
    }
    for (auto& pipe : pipes_) {
        ::fcntl(pipe.get(), F_SETFL, O_NONBLOCK);
    }
    pidFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

ServerProcess::~ServerProcess()
{
    // A set exitCode_ means that the child has been reaped and its pid may belong to another
    // process by now, so it must not be signalled. After the kill, waitpid removes the zombie.
    if (pid_ > 0 && !exitCode_) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
    }
}

bool ServerProcess::pump(Clock::time_point deadline)
{
    pollfd items[3];
    nfds_t count = 0;
    for (auto& pipe : pipes_) {
        if (pipe) {
            items[count++] = {pipe.get(), POLLIN, 0};
        }
    }
    const bool watchExit = !exitCode_ && pidFd_;
    if (watchExit) {
        items[count++] = {pidFd_.get(), POLLIN, 0};
    }
    // Without a pidfd the end shows as both pipes closing; reaping then does not block long.
    if (!exitCode_ && !pidFd_ && !pipes_[0] && !pipes_[1]) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
        exitCode_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        return true;
    }
    if (count == 0) {
        return true;
    }
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return false;
    }
    const int ready = ::poll(items, count, static_cast<int>(std::min<long long>(left, 1'000'000)));
    if (ready < 0 && errno != EINTR) {
        throwSystemError("failed to wait for the server");
    }
    readPipes();
    if (watchExit) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            exitCode_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        }
    }
    return true;
}

void ServerProcess::readPipes()
{
    for (std::size_t stream = 0; stream < 2; ++stream) {
        auto& pipe = pipes_[stream];
        if (!pipe) {
            continue;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t received = ::read(pipe.get(), buffer, sizeof buffer);
            if (received > 0) {
                output_[stream].append(buffer, static_cast<std::size_t>(received));
            } else if (received < 0 && errno == EINTR) {
                continue;
            } else {
                // Zero bytes mean that all write ends are closed. EAGAIN means that the pipe is
                // empty for now and stays open; another error closes it, so that no wait goes on
                // polling a broken pipe.
                if (received == 0 || errno != EAGAIN) {
                    pipe.reset();
                }
                break;
            }
        }
    }
}

bool ServerProcess::hasWrittenLine(Stream stream, std::string_view text)
{
    readPipes();
    const std::string& received = output_[indexOf(stream)];
    std::size_t begin = 0;
    for (std::size_t end; (end = received.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
        if (std::string_view(received.data() + begin, end - begin).find(text)
            != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::string ServerProcess::waitForLine(Stream stream, std::string_view text, Milliseconds timeout)
{
    return waitForLine(stream, text, 1, timeout);
}

std::string ServerProcess::waitForLine(
    Stream stream, std::string_view text, std::size_t count, Milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    const auto index = indexOf(stream);
    for (;;) {
        const std::string& received = output_[index];
        std::size_t begin = 0;
        std::size_t found = 0;
        for (std::size_t end; (end = received.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
            const std::string_view line(received.data() + begin, end - begin);
            if (line.find(text) != std::string_view::npos && ++found == count) {
                return std::string(line);
            }
        }
        if (!pipes_[index]) {
            fail("the server closed the stream before printing a line with \"" + std::string(text)
                + "\"");
        }
        if (!pump(deadline)) {
            fail("no line with \"" + std::string(text) + "\" within the timeout");
        }
    }
}

void ServerProcess::sendSignal(int signal)
{
    if (pid_ > 0 && !exitCode_) {
        ::kill(pid_, signal);
    }
}

int ServerProcess::waitForExit(Milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // The exit alone is not enough, because output may still be in the pipes. A process that
    // outlives the server and holds a write end keeps this waiting until the deadline.
    while (!exitCode_ || pipes_[0] || pipes_[1]) {
        if (!pump(deadline)) {
            fail("the server did not end within the timeout");
        }
    }
    return *exitCode_;
}

const std::string& ServerProcess::output(Stream stream) const noexcept
{
    return output_[indexOf(stream)];
}

void ServerProcess::fail(const std::string& what) const
{
    throw std::runtime_error(
        what + "\n--- standard output:\n" + output_[0] + "--- standard error:\n" + output_[1]);
}

} // namespace vardune::test
