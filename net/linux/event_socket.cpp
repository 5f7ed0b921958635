#include "net/event_socket.h"

#include "utils/io/linux/wait.h"

#include <poll.h>

#include <cerrno>
#include <system_error>

namespace vardune::net {
namespace {

// The network events and the breakage that poll's revents report.
std::uint32_t networkEventsOf(short revents) noexcept
{
    std::uint32_t events = 0;
    if ((revents & POLLIN) != 0) {
        events |= EventSocket::FD_READ;
    }
    if ((revents & POLLOUT) != 0) {
        events |= EventSocket::FD_WRITE;
    }
    if ((revents & POLLRDHUP) != 0) {
        events |= EventSocket::FD_CLOSE;
    }
    return events;
}

bool isBroken(short revents) noexcept
{
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace

void EventSocket::selectEvents()
{
}

// The record already holds what the last wait reported; the descriptor's readiness is asked
// for by the next wait.
void EventSocket::refreshEvents()
{
}

void EventSocket::updateNetworkEvents()
{
    pollfd item {socket_.native(), POLLIN | POLLOUT | POLLRDHUP, 0};
    int result;
    while ((result = ::poll(&item, 1, 0)) < 0 && errno == EINTR) { }
    if (result < 0) {
        throw std::system_error(errno, std::system_category(), "internal error: poll error");
    }
    record(networkEventsOf(item.revents), isBroken(item.revents));
}

// The descriptor is level-triggered, so only the requested readiness is waited for;
// waiting for writability while asked to read would return at once on every call.
bool EventSocket::waitForEvents(IoEvent request, const io::StopSource& stopSource,
    std::optional<std::chrono::nanoseconds> timeout)
{
    short wanted = 0;
    if (contains(request, IoEvent::Read)) {
        wanted |= POLLIN | POLLRDHUP;
    }
    if (contains(request, IoEvent::Write)) {
        wanted |= POLLOUT;
    }
    pollfd item {socket_.native(), wanted, 0};
    int result;
    try {
        result = io::wait({&item, 1}, timeout, &stopSource);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "internal error: ppoll error");
    }
    if (result == 0 && !stopSource.isSignalled()) {
        return false;
    }
    record(networkEventsOf(item.revents), isBroken(item.revents));
    return true;
}

} // namespace vardune::net
