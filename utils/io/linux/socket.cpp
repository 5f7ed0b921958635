#include "utils/io/socket_calls.h"

#include "utils/base/format.h"
#include "utils/io/linux/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vardune::network {
namespace calls {

int lastError() noexcept
{
    return errno;
}

bool wouldBlock(int error) noexcept
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool interrupted(int error) noexcept
{
    return error == EINTR;
}

bool connectPending(int error) noexcept
{
    return error == EINPROGRESS;
}

int noAddressError() noexcept
{
    return EADDRNOTAVAIL;
}

std::span<const int> resourceExhaustionErrors() noexcept
{
    // EAGAIN: a thread could not be created.
    static constexpr int errors[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN};
    return errors;
}

// Besides the peer giving up and a firewall's refusal, Linux reports a pending network error
// of the new connection here.
std::span<const int> transientAcceptErrors() noexcept
{
    static constexpr int errors[] = {ECONNABORTED, EPERM, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN,
        ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ETIMEDOUT};
    return errors;
}

int resolve(const char* host, const char* service, const addrinfo& hints, addrinfo*& found)
{
    return ::getaddrinfo(host, service, &hints, &found);
}

std::string resolveErrorText(int status)
{
    return ::gai_strerror(status);
}

Socket open(int family, int type, int protocol)
{
    return Socket(::socket(family, type | SOCK_CLOEXEC, protocol));
}

int setBlocking(NativeSocket socket, bool blocking) noexcept
{
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return wanted == flags ? 0 : ::fcntl(socket, F_SETFL, wanted);
}

int setOption(NativeSocket socket, int level, int name, int value) noexcept
{
    return ::setsockopt(socket, level, name, &value, sizeof value);
}

int getOption(NativeSocket socket, int level, int name, int& value) noexcept
{
    socklen_t length = sizeof value;
    return ::getsockopt(socket, level, name, &value, &length);
}

int awaitConnect(NativeSocket socket, std::chrono::milliseconds timeout) noexcept
{
    pollfd item {socket, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&item, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return errno;
    }
    return ready == 0 ? ETIMEDOUT : 0;
}

std::ptrdiff_t receive(NativeSocket socket, void* buffer, std::size_t length, int flags) noexcept
{
    return ::recv(socket, buffer, length, flags);
}

std::ptrdiff_t send(NativeSocket socket, const void* data, std::size_t length, int flags) noexcept
{
    return ::send(socket, data, length, flags | MSG_NOSIGNAL);
}

// SO_REUSEADDR lets a restarted server bind a port that still has connections in TIME_WAIT.
void setAddressSharing(NativeSocket socket, bool reuseAddress)
{
    if (reuseAddress && setOption(socket, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        throwLastError("failed to set SO_REUSEADDR on the listening socket");
    }
}

// Linux doubles the value it is given: room for its own bookkeeping.
void setSendBuffer(NativeSocket socket, int bytes) noexcept
{
    setOption(socket, SOL_SOCKET, SO_SNDBUF, bytes / 2);
}

// Every connection is served non-blocking: taking it so saves the event socket a call.
Socket accept(const Socket& listening)
{
    return Socket(::accept4(listening.native(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

// The listening descriptors themselves are waited on.
ConnectionWait::ConnectionWait(std::span<const Socket> listening)
{
    for (const Socket& socket : listening) {
        listening_.push_back(socket.native());
    }
}

void ConnectionWait::wait(const io::StopSource* stopSource)
{
    std::vector<pollfd> items;
    for (const NativeSocket socket : listening_) {
        items.push_back({socket, POLLIN, 0});
    }
    io::wait(items, std::nullopt, stopSource);
}

namespace {

// No limit is the largest value.
static_assert(RLIM_INFINITY == std::numeric_limits<std::size_t>::max());

ProcessLimit limitOf(int resource) noexcept
{
    rlimit limit {};
    if (::getrlimit(resource, &limit) != 0) {
        return {RLIM_INFINITY, RLIM_INFINITY};
    }
    return {limit.rlim_cur, limit.rlim_max};
}

} // namespace

ProcessLimit descriptorLimit() noexcept
{
    return limitOf(RLIMIT_NOFILE);
}

std::size_t threadLimit() noexcept
{
    return limitOf(RLIMIT_NPROC).soft;
}

namespace {

// The first whitespace-separated word of a file; empty when it cannot be read.
std::string firstWord(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::string word;
    file >> word;
    return word;
}

std::optional<std::size_t> number(const std::string& text)
{
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::size_t> numberIn(const std::filesystem::path& path)
{
    return number(firstWord(path));
}

// The lines of a file; 0 when it cannot be read.
std::size_t lineCount(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(file, line);) {
        ++lines;
    }
    return lines;
}

std::size_t minus(std::size_t limit, std::size_t used)
{
    return limit - std::min(limit, used);
}

// The tasks that exist on the system: the last field of /proc/loadavg ("0.20 0.18 0.12 1/80
// 11206") counts them, threads included.
std::size_t tasksInUse(const std::filesystem::path& root)
{
    std::ifstream file(root / "proc/loadavg");
    std::string field;
    for (int i = 0; i < 4 && file >> field; ++i) { }
    const auto slash = field.find('/');
    return slash == std::string::npos ? 0 : number(field.substr(slash + 1)).value_or(0);
}

// The pids.max of the process's cgroup and of each one above it, less its pids.current; the
// lowest is what binds. A v2 hierarchy ("0::/path") and a v1 pids controller
// ("4:pids:/path") name theirs in /proc/self/cgroup.
std::optional<ConnectionLimit> cgroupLimit(const std::filesystem::path& root)
{
    std::ifstream file(root / "proc/self/cgroup");
    std::optional<ConnectionLimit> lowest;
    for (std::string line; std::getline(file, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::filesystem::path hierarchy = root / "sys/fs/cgroup";
        if (controllers == "pids") {
            hierarchy /= "pids";
        } else if (!controllers.empty()) {
            continue;
        }
        const std::filesystem::path group = std::filesystem::path(line.substr(second + 1));
        for (std::filesystem::path at = group;; at = at.parent_path()) {
            const auto directory = hierarchy / at.relative_path();
            if (const auto max = numberIn(directory / "pids.max")) {
                const std::size_t used = numberIn(directory / "pids.current").value_or(0);
                if (!lowest || minus(*max, used) < lowest->value) {
                    lowest = ConnectionLimit {minus(*max, used),
                        vformat(
                            "pids.max of the cgroup {} ({}, {} in use)", at.string(), *max, used)};
                }
            }
            if (at == at.parent_path() || at.empty()) {
                break;
            }
        }
    }
    return lowest;
}

} // namespace

std::vector<ConnectionLimit> systemThreadLimits(const std::filesystem::path& root)
{
    std::vector<ConnectionLimit> limits;
    const std::size_t tasks = tasksInUse(root);
    for (const char* name : {"kernel/pid_max", "kernel/threads-max"}) {
        if (const auto limit = numberIn(root / "proc/sys" / name)) {
            std::string sysctl = std::string("kernel.") + (std::strchr(name, '/') + 1);
            limits.push_back(
                {minus(*limit, tasks), vformat("{} ({}, {} tasks in use)", sysctl, *limit, tasks)});
        }
    }
    if (const auto mappings = numberIn(root / "proc/sys/vm/max_map_count")) {
        const std::size_t used = lineCount(root / "proc/self/maps");
        limits.push_back({minus(*mappings, used) / 2,
            vformat("vm.max_map_count ({}, {} in use, two per thread)", *mappings, used)});
    }
    if (auto limit = cgroupLimit(root)) {
        limits.push_back(std::move(*limit));
    }
    return limits;
}

void setDescriptorLimit(std::size_t soft) noexcept
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace calls

} // namespace vardune::network
