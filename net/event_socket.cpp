/*
 * Keeps a record of a socket's network events, so that callers wait or call the system only when
 * the record cannot answer. Polling refreshes the record, waits if nothing requested is in it, and
 * reports what it then holds; receiving and sending strike out readiness they have used up. A
 * broken connection is remembered for good and makes polling throw.
 */
#include "net/event_socket.h"

#include "utils/base/errors.h"

#include <stdexcept>
#include <utility>

namespace vardune::net {

EventSocket::EventSocket(network::Socket&& socket)
    : socket_(std::move(socket))
{
    if (socket_) {
        socket_.makeNonBlocking(true);
        selectEvents();
    }
}

EventSocket::EventSocket(EventSocket&& other) noexcept
    : networkEvents_(std::exchange(other.networkEvents_, 0))
    , broken_(std::exchange(other.broken_, false))
    , drained_(std::exchange(other.drained_, false))
    , event_(std::move(other.event_))
    , socket_(std::move(other.socket_))
{
}

EventSocket& EventSocket::operator=(EventSocket&& other) noexcept
{
    if (this != &other) {
        networkEvents_ = std::exchange(other.networkEvents_, 0);
        broken_ = std::exchange(other.broken_, false);
        drained_ = std::exchange(other.drained_, false);
        event_ = std::move(other.event_);
        socket_ = std::move(other.socket_);
    }
    return *this;
}

void EventSocket::record(std::uint32_t events, bool broken) noexcept
{
    // New input or a break ends the drained state, so the next receive asks the system again.
    if ((events & (FD_READ | FD_CLOSE)) != 0 || broken) {
        drained_ = false;
    }
    networkEvents_ |= events;
    if (broken) {
        networkEvents_ |= FD_CLOSE;
        broken_ = true;
    }
}

IoEvent EventSocket::recordedEvents() const
{
    if (broken_) {
        throw WithConnectionClosed<std::runtime_error>("connection closed");
    }
    IoEvent result = IoEvent::None;
    if ((networkEvents_ & (FD_READ | FD_CLOSE)) != 0) {
        result |= IoEvent::Read;
    }
    if ((networkEvents_ & FD_WRITE) != 0) {
        result |= IoEvent::Write;
    }
    return result;
}

IoEvent EventSocket::readyEvents(const io::StopSource& stopSource) const
{
    // Read first, so a broken connection throws even when the stop source is signalled.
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
    refreshEvents();
    // With only FD_READ recorded, a request for Write has mask 0x02 and must wait; with FD_CLOSE
    // recorded, a request for Read has mask 0x21 and returns at once.
    std::uint32_t mask = 0;
    if (contains(request, IoEvent::Read)) {
        mask |= FD_READ | FD_CLOSE;
    }
    if (contains(request, IoEvent::Write)) {
        mask |= FD_WRITE;
    }
    // A broken connection is reported whatever was asked.
    if (!broken_ && (networkEvents_ & mask) == 0 && !waitForEvents(request, stopSource, timeout)) {
        return std::nullopt;
    }
    return readyEvents(stopSource);
}

std::optional<std::size_t> EventSocket::receive(void* buffer, std::size_t length, int flags)
{
    if (!socket_) {
        throw std::runtime_error("attempt to read data from  uninitialized or closed socket");
    }
    if (drained_ && (networkEvents_ & (FD_READ | FD_CLOSE)) == 0) {
        return std::nullopt;
    }
    // Data left behind is not lost from view: any result, 0 included, leaves drained_ false, so
    // the next receive tries the system even without FD_READ. Only an empty result stops further
    // attempts.
    networkEvents_ &= ~FD_READ;
    std::optional<std::size_t> received = socket_.receive(buffer, length, flags);
    drained_ = !received;
    return received;
}

std::size_t EventSocket::send(const void* data, std::size_t length, int flags)
{
    if (!socket_) {
        throw std::runtime_error("attempt to send data over uninitialized or closed socket");
    }
    // Without this exit, the 0 returned for an empty send would pass for a full transport and drop
    // FD_WRITE.
    if (length == 0) {
        return 0;
    }
    const std::size_t sent = socket_.send(data, length, flags);
    // Dropping FD_WRITE makes the next poll for writing wait instead of returning at once. A
    // partial send, say 300 of 1000 bytes, keeps it.
    if (sent == 0) {
        networkEvents_ &= ~FD_WRITE;
    }
    return sent;
}

} // namespace vardune::net
