/*
 * Wraps Winsock sockets: listening, connecting with a timeout, receiving, sending and accepting.
 * New sockets come from newSocket, which starts Winsock first, or from accept on the listening
 * socket. A call that would block is an ordinary result (no value from receive, 0 from send,
 * another turn of the loop in accept), while other failures of these three raise exceptions.
 * Accepting sleeps on events, so that a stop request can end the wait as well as a connection. The
 * classifiers near the end sort error codes into passing conditions and the rest.
 */
#include "utils/socket.h"

#include "utils/errors.h"
#include "utils/format.h"
#include "utils/windows/wait.h"

#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace vardune::network {
namespace {

using namespace std::chrono_literals;

// Wine does not always signal FD_ACCEPT for a connection that arrives right after a wake-up
// in which accept found nothing; accepting is tried again after this long without one.
constexpr auto acceptRetry = 1s;

// FIONBIO is an unsigned constant for a signed parameter.
const long nonBlockingCommand = static_cast<long>(FIONBIO);

[[noreturn]] void throwSocketError(const char* what)
{
    // Reads the thread's last Winsock error, so it must be called right after the failed call,
    // before another call can overwrite the code.
    throw std::system_error(::WSAGetLastError(), std::system_category(), what);
}

// Winsock must be started once before the first socket call; it stays up for the process.
void startWinsock()
{
    // The static's initializer runs once even when several threads arrive together. A failure code
    // is kept too: later calls throw the same error without another attempt.
    static const int started = [] {
        WSADATA data {};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        throw std::system_error(started, std::system_category(), "failed to start Winsock");
    }
}

// Sockets are never inherited by the processes the server might start.
Socket newSocket(int family, int type, int protocol)
{
    startWinsock();
    return Socket(::WSASocketW(
        family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

void setNoDelay(SOCKET socket)
{
    const BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void setBlocking(SOCKET socket, bool blocking)
{
    u_long nonBlocking = blocking ? 0 : 1;
    if (::ioctlsocket(socket, nonBlockingCommand, &nonBlocking) != 0) {
        throwSocketError("failed to switch the socket's blocking mode");
    }
}

// 0 on success, otherwise the Winsock error of the failed attempt.
int tryConnect(SOCKET socket, const addrinfo& address, std::chrono::milliseconds timeout)
{
    // The socket is non-blocking only during the attempt, because a blocking connect could not be
    // given our timeout.
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, nonBlockingCommand, &nonBlocking) != 0) {
        return ::WSAGetLastError();
    }
    if (::connect(socket, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        // WSAEWOULDBLOCK means that the attempt is under way; another error is final.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            return ::WSAGetLastError();
        }
        WSAPOLLFD item {socket, POLLOUT, 0};
        // The timeout is in milliseconds, as WSAPoll expects: 5s arrives as 5000. A negative value
        // would wait without limit.
        const int ready = ::WSAPoll(&item, 1, static_cast<INT>(timeout.count()));
        if (ready < 0) {
            return ::WSAGetLastError();
        }
        if (ready == 0) {
            return WSAETIMEDOUT;
        }
        // A ready socket only tells that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, otherwise the reason, such as WSAECONNREFUSED.
        int error = 0;
        int length = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length)
            != 0) {
            return ::WSAGetLastError();
        }
        if (error != 0) {
            return error;
        }
    }
    // Only a connected socket is switched back to blocking. After a failure the mode does not
    // matter, as connect makes a new socket for the next address.
    nonBlocking = 0;
    if (::ioctlsocket(socket, nonBlockingCommand, &nonBlocking) != 0) {
        return ::WSAGetLastError();
    }
    setNoDelay(socket);
    return 0;
}

} // namespace

int Socket::maxBacklog() noexcept
{
    return SOMAXCONN;
}

Socket Socket::listeningSocketInternal(int type, std::uint16_t port, int family, int protocol,
    int backlog, bool reuseAddress, const std::optional<std::string>& localAddress)
{
    if (family != AF_INET) {
        throw std::invalid_argument("internal error: only IPv4 listening sockets are supported");
    }
    Socket socket = newSocket(family, type, protocol);
    if (!socket) {
        throwSocketError("failed to create the listening socket");
    }
    // Here SO_REUSEADDR would let another socket bind the same port and take the server's
    // connections; the exclusive option forbids that. A port in TIME_WAIT needs no option.
    static_cast<void>(reuseAddress);
    // The option has to be set before bind, since it governs how the port is claimed.
    const BOOL on = TRUE;
    if (::setsockopt(socket.native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
            reinterpret_cast<const char*>(&on), sizeof on)
        != 0) {
        throwSocketError("failed to set SO_EXCLUSIVEADDRUSE on the listening socket");
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Without a local address the socket listens on all IPv4 interfaces; inet_pton overwrites this
    // value when one is given. It accepts numeric addresses only and returns 1 on success, so a
    // host name ends in the exception.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (localAddress && ::inet_pton(AF_INET, localAddress->c_str(), &address.sin_addr) != 1) {
        throw std::invalid_argument("invalid IPv4 address \"" + *localAddress + "\"");
    }
    if (::bind(socket.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwSocketError("failed to bind the listening socket");
    }
    if (::listen(socket.native(), backlog) != 0) {
        throwSocketError("failed to listen");
    }
    // SocketServer::accept needs this mode: it calls accept first and waits only after
    // WSAEWOULDBLOCK.
    setBlocking(socket.native(), false);
    return socket;
}

void Socket::makeNonBlocking(bool nonBlocking)
{
    setBlocking(native(), !nonBlocking);
}

std::uint16_t Socket::localPort() const
{
    sockaddr_in address {};
    int length = sizeof address;
    if (::getsockname(native(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throwSocketError("failed to read the socket's local address");
    }
    // The port is stored high byte first: 8080 (0x1F90) reads as 0x901F on a little-endian machine
    // until ntohs swaps it. After binding to port 0, this is the port the system picked.
    return ntohs(address.sin_port);
}

std::string Socket::peerAddress() const
{
    sockaddr_in address {};
    int length = sizeof address;
    // An unconnected socket or a peer that is not IPv4 gives an empty string, not an exception.
    if (::getpeername(native(), reinterpret_cast<sockaddr*>(&address), &length) != 0
        || address.sin_family != AF_INET) {
        return {};
    }
    // The address is in network order, so its bytes in memory already follow the order of the
    // dotted form.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.sin_addr);
    return vformat("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::optional<std::size_t> Socket::receive(void* buffer, std::size_t length, int flags)
{
    // Winsock takes an int length, so a request of 3 GiB is cut to INT_MAX bytes. Callers must go
    // by the returned count, not by the length they asked for.
    const int wanted = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
    const int count = ::recv(native(), static_cast<char*>(buffer), wanted, flags);
    // For a stream socket, 0 with a non-empty buffer means that the peer has closed its side;
    // "nothing there yet" is the empty optional below.
    if (count >= 0) {
        return static_cast<std::size_t>(count);
    }
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        return std::nullopt;
    }
    throwSocketError("failed to receive from the socket");
}

// Winsock raises no signal for a send to a closed connection.
std::size_t Socket::send(const void* data, std::size_t length, int flags)
{
    const int wanted = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
    const int count = ::send(native(), static_cast<const char*>(data), wanted, flags);
    if (count >= 0) {
        return static_cast<std::size_t>(count);
    }
    // Nothing was taken because the send buffer is full; the caller still holds all the data and
    // has to send it again later.
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        return 0;
    }
    throwSocketError("failed to send over the socket");
}

Socket Socket::connect(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    startWinsock();
    // AF_UNSPEC asks for IPv4 and IPv6 addresses alike, and AI_NUMERICSERV keeps the port from
    // being looked up as a service name.
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        status != 0) {
        throw ConnectFailed(vformat(
            "could not resolve host \"{}\": {}", host, std::system_category().message(status)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    // Reported as it stands only if the list holds no address; otherwise the last attempt's error
    // replaces it.
    int lastError = WSAEADDRNOTAVAIL;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Socket socket = newSocket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (!socket) {
            lastError = ::WSAGetLastError();
            continue;
        }
        // The timeout counts for each address anew and does not cover the name lookup: three
        // silent addresses at 5s each can take 15s.
        lastError = tryConnect(socket.native(), *address, timeout);
        if (lastError == 0) {
            return socket;
        }
    }
    throw ConnectFailed(vformat("could not connect to {} port {}: {}", host, port,
        std::system_category().message(lastError)));
}

SocketDevice SocketServer::accept()
{
    if (!listening_) {
        throw std::logic_error("internal error: accept without a listening socket");
    }
    // A manual-reset event stays signalled until WSAEnumNetworkEvents below resets it.
    const windows::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event || ::WSAEventSelect(listening_.native(), event.get(), FD_ACCEPT) != 0) {
        throwSocketError("failed to wait for connections");
    }
    HANDLE handles[2] = {event.get(), nullptr};
    // With no stop source the count stays 1, which keeps the null second handle out of the wait.
    DWORD count = 1;
    if (stopSource_ != nullptr) {
        handles[1] = stopSource_->handle();
        count = 2;
    }
    for (;;) {
        // Checked before each accept, so a stop request wins even while connections keep queuing
        // up.
        if (stopSource_ != nullptr && stopSource_->isSignalled()) {
            throw StopRequested();
        }
        // Tried before the first wait, so a connection that is already queued is taken without
        // sleeping.
        Socket accepted(::accept(listening_.native(), nullptr, nullptr));
        if (accepted) {
            // The new socket inherits the listening socket's event selection and
            // non-blocking mode; it is handed out plain and blocking.
            ::WSAEventSelect(accepted.native(), nullptr, 0);
            setBlocking(accepted.native(), true);
            // Each packet leaves as two TLS records; Nagle's algorithm would hold the second
            // back until the peer's delayed acknowledgement. Failing to set it only costs
            // latency.
            setNoDelay(accepted.native());
            capSendBuffer(accepted);
            return SocketDevice(std::move(accepted));
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            throwSocketError("failed to accept a connection");
        }
        // The result is checked only for failure. A connection, a stop request and a timeout all
        // lead back to the top of the loop, where the stop check and accept tell them apart.
        const DWORD result = windows::wait(
            [&](DWORD milliseconds) {
                return ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
            },
            acceptRetry, WAIT_TIMEOUT);
        if (result == WAIT_FAILED) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                "failed to wait for connections");
        }
        // Resets the event and clears the recorded FD_ACCEPT; otherwise the next wait would return
        // at once and the loop would spin. It comes before the next accept, so a connection
        // arriving after that accept signals the event again.
        WSANETWORKEVENTS events {};
        ::WSAEnumNetworkEvents(listening_.native(), event.get(), &events);
    }
}

bool isResourceExhaustion(const std::error_code& code) noexcept
{
    // The category decides how the number is read: generic codes are errno values, system codes
    // are Windows and Winsock errors, and equal numbers can mean different things.
    if (code.category() == std::generic_category()) {
        switch (code.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EAGAIN: // a thread could not be created
            return true;
        default:
            return false;
        }
    }
    if (code.category() != std::system_category()) {
        return false;
    }
    switch (code.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
        return true;
    default:
        return false;
    }
}

bool isTransientAcceptError(const std::error_code& code) noexcept
{
    if (isResourceExhaustion(code)) {
        return true;
    }
    // Generic codes count as transient only through the exhaustion check above; the network errors
    // below are matched as Winsock codes.
    if (code.category() != std::system_category()) {
        return false;
    }
    switch (code.value()) {
    case WSAECONNRESET: // the peer gave up before it was accepted
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAETIMEDOUT:
        return true;
    default:
        return false;
    }
}

void raiseConnectionLimit() noexcept
{
}

void capSendBuffer(const Socket& socket) noexcept
{
    // A value set by hand also ends Winsock's growth of the buffer for this socket.
    const int sendBuffer = connectionSendBuffer;
    ::setsockopt(socket.native(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer),
        sizeof sendBuffer);
}

std::size_t connectionLimit() noexcept
{
    // The largest value stands for no limit, which is why raiseConnectionLimit has nothing to do.
    return std::numeric_limits<std::size_t>::max();
}

} // namespace vardune::network
