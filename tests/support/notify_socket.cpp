/*
 * Receives service notifications on a Unix datagram socket bound to a path. Binding happens in the
 * constructor, so messages sent from then on queue in the kernel until they are read. Waiting for
 * an assignment takes one message after another against a single deadline and keeps those that do
 * not match.
 */
#include "tests/support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vardune::test {

NotifySocket::NotifySocket(const TempDir& directory)
    : path_((directory / "notify").string())
    , socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    if (!socket_) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating null, which the copy below includes: with a 108-byte
    // sun_path, the longest path is 107 characters.
    if (path_.size() >= sizeof address.sun_path) {
        throw std::runtime_error("notify socket path too long: " + path_);
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind " + path_);
    }
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout)
{
    pollfd item {socket_.get(), POLLIN, 0};
    int ready;
    // A signal only restarts the wait; it is not an error.
    while ((ready = ::poll(&item, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) { }
    if (ready < 0) {
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (ready == 0) {
        return std::nullopt;
    }
    char buffer[4096];
    // Each call takes one whole datagram, and anything beyond the buffer is lost. An empty
    // datagram gives an empty string, not nullopt.
    const ssize_t received = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (received < 0) {
        throw std::system_error(errno, std::generic_category(), "recv");
    }
    return std::string(buffer, static_cast<std::size_t>(received));
}

std::vector<std::string> NotifySocket::waitFor(
    const std::string& assignment, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> before;
    // Fixed once, so a stream of other messages cannot prolong the wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A negative timeout would make poll wait forever. At 0, a message that is already queued
        // is still taken.
        const auto message = receive(std::max(left, std::chrono::milliseconds(0)));
        if (!message) {
            std::string what = "no " + assignment + " on the notify socket within the timeout";
            for (const auto& earlier : before) {
                what += "; got \"" + earlier + "\"";
            }
            throw std::runtime_error(what);
        }
        if (holdsLine(*message, assignment)) {
            return before;
        }
        before.push_back(*message);
    }
}

// Compares whole lines, so "READY=10" does not match "READY=1". In "A=1\nREADY=1" the first line
// ends at 3, the next begins at 4, and its length is 11 - 4 = 7.
bool NotifySocket::holdsLine(const std::string& message, const std::string& assignment)
{
    std::size_t begin = 0;
    for (;;) {
        const auto end = message.find('\n', begin);
        const auto length = (end == std::string::npos ? message.size() : end) - begin;
        if (message.compare(begin, length, assignment) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        begin = end + 1;
    }
}

} // namespace vardune::test
