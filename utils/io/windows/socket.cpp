#include "utils/io/socket_calls.h"

#include "utils/base/windows/handle.h"
#include "utils/io/windows/wait.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <system_error>

namespace vardune::network {
namespace {

using namespace std::chrono_literals;

// Wine does not always signal FD_ACCEPT for a connection that arrives right after a wake-up
// in which accept found nothing; accepting is tried again after this long without one.
constexpr auto acceptRetry = 1s;

// FIONBIO is an unsigned constant for a signed parameter.
const long nonBlockingCommand = static_cast<long>(FIONBIO);

// Winsock must be started once before the first socket call; it stays up for the process.
void startWinsock()
{
    static const int started = [] {
        WSADATA data {};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        throw std::system_error(started, std::system_category(), "failed to start Winsock");
    }
}

int clampedLength(std::size_t length) noexcept
{
    return static_cast<int>(std::min<std::size_t>(length, INT_MAX));
}

} // namespace

namespace calls {

int lastError() noexcept
{
    return ::WSAGetLastError();
}

bool wouldBlock(int error) noexcept
{
    return error == WSAEWOULDBLOCK;
}

// Winsock 2 has no signals to interrupt a call.
bool interrupted(int) noexcept
{
    return false;
}

bool connectPending(int error) noexcept
{
    return error == WSAEWOULDBLOCK;
}

int noAddressError() noexcept
{
    return WSAEADDRNOTAVAIL;
}

std::span<const int> resourceExhaustionErrors() noexcept
{
    static constexpr int errors[] = {WSAEMFILE, WSAENOBUFS, ERROR_NOT_ENOUGH_MEMORY,
        ERROR_OUTOFMEMORY, ERROR_NO_SYSTEM_RESOURCES};
    return errors;
}

// WSAECONNRESET: the peer gave up before it was accepted.
std::span<const int> transientAcceptErrors() noexcept
{
    static constexpr int errors[] = {
        WSAECONNRESET, WSAECONNABORTED, WSAENETDOWN, WSAEHOSTUNREACH, WSAENETUNREACH, WSAETIMEDOUT};
    return errors;
}

int resolve(const char* host, const char* service, const addrinfo& hints, addrinfo*& found)
{
    startWinsock();
    return ::getaddrinfo(host, service, &hints, &found);
}

std::string resolveErrorText(int status)
{
    return std::system_category().message(status);
}

Socket open(int family, int type, int protocol)
{
    startWinsock();
    return Socket(::WSASocketW(
        family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

int setBlocking(NativeSocket socket, bool blocking) noexcept
{
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket, nonBlockingCommand, &nonBlocking);
}

int setOption(NativeSocket socket, int level, int name, int value) noexcept
{
    return ::setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

int getOption(NativeSocket socket, int level, int name, int& value) noexcept
{
    int length = sizeof value;
    return ::getsockopt(socket, level, name, reinterpret_cast<char*>(&value), &length);
}

int awaitConnect(NativeSocket socket, std::chrono::milliseconds timeout) noexcept
{
    WSAPOLLFD item {socket, POLLOUT, 0};
    const int ready = ::WSAPoll(&item, 1, static_cast<INT>(timeout.count()));
    if (ready < 0) {
        return ::WSAGetLastError();
    }
    return ready == 0 ? WSAETIMEDOUT : 0;
}

std::ptrdiff_t receive(NativeSocket socket, void* buffer, std::size_t length, int flags) noexcept
{
    return ::recv(socket, static_cast<char*>(buffer), clampedLength(length), flags);
}

// Winsock raises no signal for a send to a closed connection.
std::ptrdiff_t send(NativeSocket socket, const void* data, std::size_t length, int flags) noexcept
{
    return ::send(socket, static_cast<const char*>(data), clampedLength(length), flags);
}

// Here SO_REUSEADDR would let another socket bind the same port and take the server's
// connections; the exclusive option forbids that. A port in TIME_WAIT needs no option.
void setAddressSharing(NativeSocket socket, bool)
{
    if (setOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, TRUE) != 0) {
        throwLastError("failed to set SO_EXCLUSIVEADDRUSE on the listening socket");
    }
}

// A value set by hand is taken as it is.
void setSendBuffer(NativeSocket socket, int bytes) noexcept
{
    setOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

Socket accept(const Socket& listening)
{
    Socket accepted(::accept(listening.native(), nullptr, nullptr));
    if (accepted) {
        // The new socket inherits the listening socket's event selection and non-blocking
        // mode; it is handed out plain and blocking.
        ::WSAEventSelect(accepted.native(), nullptr, 0);
        if (setBlocking(accepted.native(), true) != 0) {
            throwLastError("failed to switch the socket's blocking mode");
        }
    }
    return accepted;
}

// One event for every listening socket: any connection wakes the loop, which then tries
// each of them.
ConnectionWait::ConnectionWait(std::span<const Socket> listening)
    : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    if (!event_) {
        throwLastError("failed to wait for connections");
    }
    for (const Socket& socket : listening) {
        listening_.push_back(socket.native());
        if (::WSAEventSelect(socket.native(), event_.get(), FD_ACCEPT) != 0) {
            throwLastError("failed to wait for connections");
        }
    }
}

void ConnectionWait::wait(const io::StopSource* stopSource)
{
    HANDLE handles[2] = {event_.get(), nullptr};
    DWORD count = 1;
    if (stopSource != nullptr) {
        handles[1] = stopSource->handle();
        count = 2;
    }
    const DWORD result = windows::wait(
        [&](DWORD milliseconds) {
            return ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
        },
        acceptRetry, WAIT_TIMEOUT);
    if (result == WAIT_FAILED) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
            "failed to wait for connections");
    }
    // Resets the event; the accepts that follow try every socket.
    for (const NativeSocket socket : listening_) {
        WSANETWORKEVENTS events {};
        ::WSAEnumNetworkEvents(socket, event_.get(), &events);
    }
}

// Windows sets neither limit.
ProcessLimit descriptorLimit() noexcept
{
    return {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()};
}

std::size_t threadLimit() noexcept
{
    return std::numeric_limits<std::size_t>::max();
}

std::vector<ConnectionLimit> systemThreadLimits(const std::filesystem::path&)
{
    return {};
}

void setDescriptorLimit(std::size_t) noexcept
{
}

} // namespace calls

} // namespace vardune::network
