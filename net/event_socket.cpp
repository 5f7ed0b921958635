#include "net/event_socket.h"

#include "utils/errors.h"

#include <stdexcept>
#include <utility>

namespace vardune::net {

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

std::size_t EventSocket::send(const void* data, std::size_t length, int flags)
{
    if (!socket_) {
        throw std::runtime_error("attempt to send data over uninitialized or closed socket");
    }
    if (length == 0) {
        return 0;
    }
    const std::size_t sent = socket_.send(data, length, flags);
    if (sent == 0) {
        networkEvents_ &= ~FD_WRITE;
    }
    return sent;
}

} // namespace vardune::net
