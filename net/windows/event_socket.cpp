#include "net/event_socket.h"

#include "utils/windows/wait.h"

// After the header: Winsock's FD_ macros, the same values as the header's constants, would
// otherwise replace the constants' names.
#include <winsock2.h>

#include <windows.h>

#include <stdexcept>
#include <system_error>
#include <utility>

namespace vardune::net {
namespace {

[[noreturn]] void throwSystemError(const char* what)
{
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

} // namespace

EventSocket::EventSocket(network::Socket&& socket)
    : socket_(std::move(socket))
{
    if (!socket_) {
        return;
    }
    socket_.makeNonBlocking(true);
    event_ = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Without an event the selection fails too, which reports both.
    if (::WSAEventSelect(socket_.native(), event_.get(), FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        throwSystemError("internal error: WSAEventSelect error");
    }
    networkEvents_ = 0;
}

// Also resets the event. A graceful close reports no error; a reset or abort does.
void EventSocket::updateNetworkEvents()
{
    WSANETWORKEVENTS events {};
    if (::WSAEnumNetworkEvents(socket_.native(), event_.get(), &events) != 0) {
        throwSystemError("internal error: WSAEnumNetworkEvents error");
    }
    networkEvents_ |= static_cast<std::uint32_t>(events.lNetworkEvents);
    if ((events.lNetworkEvents & FD_CLOSE) != 0 && events.iErrorCode[FD_CLOSE_BIT] != 0) {
        broken_ = true;
    }
}

IoEvent EventSocket::readyEvents(const io::StopSource& stopSource) const
{
    const IoEvent result = recordedEvents();
    const DWORD stop = ::WaitForSingleObject(stopSource.handle(), 0);
    if (stop == WAIT_FAILED) {
        throwSystemError("internal error: WaitForSingleObject failed");
    }
    return stop == WAIT_OBJECT_0 ? result | IoEvent::Stop : result;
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
    HANDLE handles[2] = {stopSource.handle(), nullptr};
    updateNetworkEvents();
    // Winsock reports each event once until it is re-enabled, so waiting on the event for
    // more than was asked does not make the wait return again and again. A broken
    // connection is reported whatever was asked.
    std::uint32_t mask = 0;
    if (contains(request, IoEvent::Read)) {
        mask |= FD_READ | FD_CLOSE;
    }
    if (contains(request, IoEvent::Write)) {
        mask |= FD_WRITE;
    }
    if (broken_ || (networkEvents_ & mask) != 0) {
        return readyEvents(stopSource);
    }
    handles[1] = event_.get();
    const DWORD result = windows::wait(
        [&](DWORD milliseconds) {
            return ::WaitForMultipleObjects(2, handles, FALSE, milliseconds);
        },
        timeout, WAIT_TIMEOUT);
    if (result == WAIT_FAILED) {
        throwSystemError("internal error: WaitForMultipleObjects error");
    }
    if (result == WAIT_TIMEOUT) {
        return std::nullopt;
    }
    updateNetworkEvents();
    return readyEvents(stopSource);
}

std::optional<std::size_t> EventSocket::receive(void* buffer, std::size_t length, int flags)
{
    if (!socket_) {
        throw std::runtime_error("attempt to read data from  uninitialized or closed socket");
    }
    networkEvents_ &= ~std::uint32_t {FD_READ};
    return socket_.receive(buffer, length, flags);
}

} // namespace vardune::net
