#include "net/event_socket.h"

#include "utils/linux/wait.h"

#include <poll.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vardune::net {
namespace {

[[noreturn]] void throwSystemError(const char* what)
{
    throw std::system_error(errno, std::system_category(), what);
}

// The descriptor's readiness right now, without waiting.
short readinessNow(int fd, short events, const char* failure)
{
    pollfd item {fd, events, 0};
    int result;
    while ((result = ::poll(&item, 1, 0)) < 0 && errno == EINTR) { }
    if (result < 0) {
        throwSystemError(failure);
    }
    return item.revents;
}

} // namespace

EventSocket::EventSocket(network::Socket&& socket)
    : socket_(std::move(socket))
{
    if (socket_) {
        socket_.makeNonBlocking(true);
    }
}

void EventSocket::updateNetworkEvents()
{
    record(readinessNow(socket_.native(), POLLIN | POLLOUT | POLLRDHUP,
        "internal error: WSAEnumNetworkEvents error"));
}

void EventSocket::record(short revents) noexcept
{
    if ((revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        drained_ = false;
    }
    if ((revents & POLLIN) != 0) {
        networkEvents_ |= FD_READ;
    }
    if ((revents & POLLOUT) != 0) {
        networkEvents_ |= FD_WRITE;
    }
    if ((revents & POLLRDHUP) != 0) {
        networkEvents_ |= FD_CLOSE;
    }
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        networkEvents_ |= FD_CLOSE;
        broken_ = true;
    }
}

IoEvent EventSocket::readyEvents(const io::StopSource& stopSource) const
{
    const IoEvent result = recordedEvents();
    return stopSource.isSignalled() ? result | IoEvent::Stop : result;
}

std::optional<IoEvent> EventSocket::poll(IoEvent request, const io::StopSource& stopSource,
    std::optional<std::chrono::nanoseconds> timeout)
{
    if (!socket_) {
        throw std::runtime_error("attempt to poll uninitialized or closed socket");
    }
    if (request == IoEvent::None) {
        return IoEvent::None;
    }
    // The descriptor is level-triggered, so only the requested readiness is waited for;
    // waiting for writability while asked to read would return at once on every call. A
    // broken connection is reported whatever was asked.
    std::uint32_t mask = 0;
    short wanted = 0;
    if (contains(request, IoEvent::Read)) {
        mask |= FD_READ | FD_CLOSE;
        wanted |= POLLIN | POLLRDHUP;
    }
    if (contains(request, IoEvent::Write)) {
        mask |= FD_WRITE;
        wanted |= POLLOUT;
    }
    if (broken_ || (networkEvents_ & mask) != 0) {
        return readyEvents(stopSource);
    }
    pollfd item {socket_.native(), wanted, 0};
    int result;
    try {
        result = io::wait({&item, 1}, timeout, &stopSource);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "internal error: WaitForMultipleObjects error");
    }
    const bool stopped = stopSource.isSignalled();
    if (result == 0 && !stopped) {
        return std::nullopt;
    }
    record(item.revents);
    const IoEvent ready = recordedEvents();
    return stopped ? ready | IoEvent::Stop : ready;
}

std::optional<std::size_t> EventSocket::receive(void* buffer, std::size_t length, int flags)
{
    if (!socket_) {
        throw std::runtime_error("attempt to read data from  uninitialized or closed socket");
    }
    if (drained_ && (networkEvents_ & (FD_READ | FD_CLOSE)) == 0) {
        return std::nullopt;
    }
    networkEvents_ &= ~FD_READ;
    std::optional<std::size_t> received = socket_.receive(buffer, length, flags);
    drained_ = !received;
    return received;
}

} // namespace vardune::net
