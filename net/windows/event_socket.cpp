#include "net/event_socket.h"

#include "utils/io/windows/wait.h"

// After the header: Winsock's FD_ macros, the same values as the header's constants, would
// otherwise replace the constants' names.
#include <winsock2.h>

#include <windows.h>

#include <system_error>

namespace vardune::net {
namespace {

[[noreturn]] void throwSystemError(const char* what)
{
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

} // namespace

void EventSocket::selectEvents()
{
    event_ = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Without an event the selection fails too, which reports both.
    if (::WSAEventSelect(socket_.native(), event_.get(), FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        throwSystemError("internal error: WSAEventSelect error");
    }
}

// Winsock reports each event once until it is re-enabled: what came since the last look is
// taken into the record first.
void EventSocket::refreshEvents()
{
    updateNetworkEvents();
}

// Also resets the event. A graceful close reports no error; a reset or abort does.
void EventSocket::updateNetworkEvents()
{
    WSANETWORKEVENTS events {};
    if (::WSAEnumNetworkEvents(socket_.native(), event_.get(), &events) != 0) {
        throwSystemError("internal error: WSAEnumNetworkEvents error");
    }
    record(static_cast<std::uint32_t>(events.lNetworkEvents),
        (events.lNetworkEvents & FD_CLOSE) != 0 && events.iErrorCode[FD_CLOSE_BIT] != 0);
}

// Events seen once are in the record, so waiting on the event for more than was asked
// does not make the wait return again and again.
bool EventSocket::waitForEvents(
    IoEvent, const io::StopSource& stopSource, std::optional<std::chrono::nanoseconds> timeout)
{
    HANDLE handles[2] = {stopSource.handle(), event_.get()};
    const DWORD result = windows::wait(
        [&](DWORD milliseconds) {
            return ::WaitForMultipleObjects(2, handles, FALSE, milliseconds);
        },
        timeout, WAIT_TIMEOUT);
    if (result == WAIT_FAILED) {
        throwSystemError("internal error: WaitForMultipleObjects error");
    }
    if (result == WAIT_TIMEOUT) {
        return false;
    }
    updateNetworkEvents();
    return true;
}

} // namespace vardune::net
