#include "utils/io/socket.h"

#include "utils/base/errors.h"
#include "utils/base/format.h"
#include "utils/io/socket_calls.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace vardune::network {
namespace {

bool holds(std::span<const int> errors, int error) noexcept
{
    return std::find(errors.begin(), errors.end(), error) != errors.end();
}

// Small packets leave one after another (each packet as two TLS records); Nagle's
// algorithm would hold each back until the peer's delayed acknowledgement of the one
// before. Failing to set it only costs latency.
void setNoDelay(NativeSocket socket) noexcept
{
    calls::setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
}

// Makes one receive or send, again when a signal interrupted it; empty when it would block.
template <class Call> std::optional<std::size_t> transfer(const Call& call, const char* failure)
{
    for (;;) {
        const std::ptrdiff_t count = call();
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        const int error = calls::lastError();
        if (calls::wouldBlock(error)) {
            return std::nullopt;
        }
        if (!calls::interrupted(error)) {
            throw std::system_error(error, std::system_category(), failure);
        }
    }
}

// 0 on success, otherwise the system's error of the failed attempt.
int tryConnect(NativeSocket socket, const addrinfo& address, std::chrono::milliseconds timeout)
{
    if (calls::setBlocking(socket, false) != 0) {
        return calls::lastError();
    }
    if (::connect(socket, address.ai_addr, static_cast<socklen_t>(address.ai_addrlen)) != 0) {
        if (const int error = calls::lastError(); !calls::connectPending(error)) {
            return error;
        }
        if (const int error = calls::awaitConnect(socket, timeout); error != 0) {
            return error;
        }
        int error = 0;
        if (calls::getOption(socket, SOL_SOCKET, SO_ERROR, error) != 0) {
            return calls::lastError();
        }
        if (error != 0) {
            return error;
        }
    }
    if (calls::setBlocking(socket, true) != 0) {
        return calls::lastError();
    }
    setNoDelay(socket);
    return 0;
}

// A pending stop wins over a pending connection.
Socket acceptNext(const Socket& listening, const io::StopSource* stopSource)
{
    calls::ConnectionWait connections(listening);
    for (;;) {
        if (stopSource != nullptr && stopSource->isSignalled()) {
            throw StopRequested();
        }
        if (Socket accepted = calls::accept(listening)) {
            return accepted;
        }
        // The listening socket is non-blocking, so a connection that vanished between the
        // wait and the accept only sends us back to waiting.
        if (const int error = calls::lastError();
            !calls::wouldBlock(error) && !calls::interrupted(error)) {
            throw std::system_error(error, std::system_category(), "failed to accept a connection");
        }
        connections.wait(stopSource);
    }
}

} // namespace

namespace calls {

void throwLastError(const char* what)
{
    throw std::system_error(lastError(), std::system_category(), what);
}

} // namespace calls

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
    Socket socket = calls::open(family, type, protocol);
    if (!socket) {
        calls::throwLastError("failed to create the listening socket");
    }
    calls::setAddressSharing(socket.native(), reuseAddress);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (localAddress && ::inet_pton(AF_INET, localAddress->c_str(), &address.sin_addr) != 1) {
        throw std::invalid_argument("invalid IPv4 address \"" + *localAddress + "\"");
    }
    if (::bind(socket.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        calls::throwLastError("failed to bind the listening socket");
    }
    if (::listen(socket.native(), backlog) != 0) {
        calls::throwLastError("failed to listen");
    }
    socket.makeNonBlocking(true);
    return socket;
}

void Socket::makeNonBlocking(bool nonBlocking)
{
    if (calls::setBlocking(native(), !nonBlocking) != 0) {
        calls::throwLastError("failed to switch the socket's blocking mode");
    }
}

std::uint16_t Socket::localPort() const
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (::getsockname(native(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        calls::throwLastError("failed to read the socket's local address");
    }
    return ntohs(address.sin_port);
}

std::string Socket::peerAddress() const
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (::getpeername(native(), reinterpret_cast<sockaddr*>(&address), &length) != 0
        || address.sin_family != AF_INET) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.sin_addr);
    return vformat("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::optional<std::size_t> Socket::receive(void* buffer, std::size_t length, int flags)
{
    return transfer([&] { return calls::receive(native(), buffer, length, flags); },
        "failed to receive from the socket");
}

std::size_t Socket::send(const void* data, std::size_t length, int flags)
{
    return transfer([&] { return calls::send(native(), data, length, flags); },
        "failed to send over the socket")
        .value_or(0);
}

Socket Socket::connect(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = calls::resolve(host.c_str(), service.c_str(), hints, found);
        status != 0) {
        throw ConnectFailed(
            vformat("could not resolve host \"{}\": {}", host, calls::resolveErrorText(status)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    int lastError = calls::noAddressError();
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Socket socket = calls::open(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (!socket) {
            lastError = calls::lastError();
            continue;
        }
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
    Socket accepted = acceptNext(listening_, stopSource_);
    setNoDelay(accepted.native());
    capSendBuffer(accepted);
    return SocketDevice(std::move(accepted));
}

bool isResourceExhaustion(const std::error_code& code) noexcept
{
    // What the standard library's own calls report, the creation of a thread among them.
    static constexpr int standardErrors[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN};
    if (code.category() == std::generic_category()) {
        return holds(standardErrors, code.value());
    }
    return code.category() == std::system_category()
        && holds(calls::resourceExhaustionErrors(), code.value());
}

bool isTransientAcceptError(const std::error_code& code) noexcept
{
    return isResourceExhaustion(code)
        || (code.category() == std::system_category()
            && holds(calls::transientAcceptErrors(), code.value()));
}

void raiseConnectionLimit() noexcept
{
    if (const calls::ProcessLimit descriptors = calls::descriptorLimit();
        descriptors.soft < descriptors.hard) {
        calls::setDescriptorLimit(descriptors.hard);
    }
}

std::size_t connectionLimit() noexcept
{
    return connectionLimitAndCause().connections;
}

ConnectionLimit connectionLimitAndCause() noexcept
{
    const std::size_t files = calls::descriptorLimit().soft;
    const std::size_t threads = calls::threadLimit();
    if (threads < files)
        return {threads, "threads"};
    if (files == std::numeric_limits<std::size_t>::max())
        return {files, "none"};
    return {files, "open files"};
}

void capSendBuffer(const Socket& socket) noexcept
{
    // A value set by hand also ends the system's growth of the buffer for this socket.
    calls::setSendBuffer(socket.native(), connectionSendBuffer);
}

} // namespace vardune::network
