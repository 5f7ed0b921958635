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
#include <utility>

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
        // The call and the fetching of its error must stay together, since another system call in
        // between could replace the error.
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
    // A blocking connect would wait as long as the system likes; a non-blocking one returns at
    // once and lets awaitConnect apply the timeout.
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
        // The end of the wait does not say whether the connection succeeded. SO_ERROR holds the
        // outcome, 0 when it did.
        int error = 0;
        if (calls::getOption(socket, SOL_SOCKET, SO_ERROR, error) != 0) {
            return calls::lastError();
        }
        if (error != 0) {
            return error;
        }
    }
    // The non-blocking mode served the timeout alone; the caller gets a blocking socket.
    if (calls::setBlocking(socket, true) != 0) {
        return calls::lastError();
    }
    setNoDelay(socket);
    return 0;
}

// Lets an IPv6 listening socket, before it is bound, take IPv4 connections too (as
// IPv4-mapped addresses), or only IPv6 ones. False when the system does not allow the choice.
bool setDualStack(NativeSocket socket, bool dualStack) noexcept
{
    return calls::setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? 0 : 1) == 0;
}

// The address of a socket, of either family.
struct SocketAddress {
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;

    sockaddr* get() noexcept { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The address to bind: the given literal of the family, or every address of it.
SocketAddress bindAddress(
    int family, std::uint16_t port, const std::optional<std::string>& localAddress)
{
    SocketAddress address;
    void* binary = nullptr;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        address.length = sizeof v4;
        binary = &v4.sin_addr;
    } else if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_any;
        address.length = sizeof v6;
        binary = &v6.sin6_addr;
    } else {
        throw std::invalid_argument("internal error: listening sockets are IPv4 or IPv6");
    }
    if (localAddress && ::inet_pton(family, localAddress->c_str(), binary) != 1) {
        throw std::invalid_argument(vformat(
            "invalid {} address \"{}\"", family == AF_INET ? "IPv4" : "IPv6", *localAddress));
    }
    return address;
}

Socket listeningSocket(int type, std::uint16_t port, int family, int protocol, int backlog,
    bool reuseAddress, const std::optional<std::string>& localAddress, bool dualStack)
{
    const SocketAddress address = bindAddress(family, port, localAddress);
    Socket socket = calls::open(family, type, protocol);
    if (!socket) {
        calls::throwLastError("failed to create the listening socket");
    }
    calls::setAddressSharing(socket.native(), reuseAddress);
    if (family == AF_INET6 && !setDualStack(socket.native(), dualStack)) {
        if (!dualStack) {
            calls::throwLastError("failed to set IPV6_V6ONLY on the listening socket");
        }
        return {};
    }
    if (::bind(socket.native(), address.get(), address.length) != 0) {
        calls::throwLastError("failed to bind the listening socket");
    }
    if (::listen(socket.native(), backlog) != 0) {
        calls::throwLastError("failed to listen");
    }
    socket.makeNonBlocking(true);
    return socket;
}

// The address in its usual form and its port; an empty text for another family.
std::pair<std::string, std::uint16_t> describe(const SocketAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address.storage);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return {text, ntohs(v4.sin_port)};
    }
    if (address.storage.ss_family != AF_INET6) {
        return {};
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return {text, ntohs(v6.sin6_port)};
}

// A pending stop wins over a pending connection. Each attempt starts at the listener after
// the one that gave the last connection.
Socket acceptNext(
    std::span<const Socket> listening, std::size_t& next, const io::StopSource* stopSource)
{
    calls::ConnectionWait connections(listening);
    for (;;) {
        if (stopSource != nullptr && stopSource->isSignalled()) {
            throw StopRequested();
        }
        for (std::size_t tried = 0; tried < listening.size(); ++tried) {
            const std::size_t index = (next + tried) % listening.size();
            if (Socket accepted = calls::accept(listening[index])) {
                next = index + 1;
                return accepted;
            }
            // The listening sockets are non-blocking, so a connection that vanished between
            // the wait and the accept only sends us on.
            if (const int error = calls::lastError();
                !calls::wouldBlock(error) && !calls::interrupted(error)) {
                next = index + 1;
                throw std::system_error(
                    error, std::system_category(), "failed to accept a connection");
            }
        }
        connections.wait(stopSource);
    }
}

} // namespace

namespace calls {

// Call it directly after the failed call, because it reads the thread's last error.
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
    return listeningSocket(
        type, port, family, protocol, backlog, reuseAddress, localAddress, false);
}

void Socket::makeNonBlocking(bool nonBlocking)
{
    if (calls::setBlocking(native(), !nonBlocking) != 0) {
        calls::throwLastError("failed to switch the socket's blocking mode");
    }
}

std::uint16_t Socket::localPort() const
{
    SocketAddress address;
    if (::getsockname(native(), address.get(), &address.length) != 0) {
        calls::throwLastError("failed to read the socket's local address");
    }
    return describe(address).second;
}

std::string Socket::peerAddress() const
{
    SocketAddress address;
    if (::getpeername(native(), address.get(), &address.length) != 0) {
        return {};
    }
    return describe(address).first;
}

std::string Socket::peerEndpoint() const
{
    SocketAddress address;
    if (::getpeername(native(), address.get(), &address.length) != 0) {
        return {};
    }
    const auto [text, port] = describe(address);
    if (text.empty()) {
        return {};
    }
    if (text.find(':') != std::string::npos) {
        return vformat("[{}]:{}", text, port);
    }
    return vformat("{}:{}", text, port);
}

// Empty means that nothing has arrived yet, whereas 0 on a stream socket means that the peer has
// finished sending (or that length was 0).
std::optional<std::size_t> Socket::receive(void* buffer, std::size_t length, int flags)
{
    return transfer([&] { return calls::receive(native(), buffer, length, flags); },
        "failed to receive from the socket");
}

// Returns how many bytes the system took, which can be fewer than length; 0 also covers a socket
// that would block. The caller has to send the rest again.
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
    // The service is a port number in text form, so no service name needs looking up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = calls::resolve(host.c_str(), service.c_str(), hints, found);
        status != 0) {
        throw ConnectFailed(
            vformat("could not resolve host \"{}\": {}", host, calls::resolveErrorText(status)));
    }
    // Frees the whole list on return and on throw alike; `found` stays a plain pointer into it.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    // Reported as it stands if the list offers no address; otherwise the error of the last attempt
    // replaces it.
    int lastError = calls::noAddressError();
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Socket socket = calls::open(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (!socket) {
            lastError = calls::lastError();
            continue;
        }
        // The timeout applies to each address anew: with 5 s and three silent addresses, the call
        // takes about 15 s.
        lastError = tryConnect(socket.native(), *address, timeout);
        if (lastError == 0) {
            return socket;
        }
    }
    throw ConnectFailed(vformat("could not connect to {} port {}: {}", host, port,
        std::system_category().message(lastError)));
}

std::optional<int> addressFamily(const std::string& address) noexcept
{
    in6_addr binary {};
    for (const int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, address.c_str(), &binary) == 1) {
            return family;
        }
    }
    return std::nullopt;
}

std::vector<Socket> listenOn(const std::string& address, std::uint16_t port, int backlog)
{
    const std::optional<int> family = addressFamily(address);
    if (!family) {
        throw std::invalid_argument(vformat("invalid IP address \"{}\"", address));
    }
    std::vector<Socket> sockets;
    if (address == "::") {
        if (Socket both = listeningSocket(1, port, AF_INET6, 6, backlog, true, address, true)) {
            sockets.push_back(std::move(both));
            return sockets;
        }
    }
    sockets.push_back(Socket::listeningSocketInternal(1, port, *family, 6, backlog, true, address));
    if (address == "::") {
        sockets.push_back(Socket::listeningSocketInternal(
            1, sockets.front().localPort(), AF_INET, 6, backlog, true, "0.0.0.0"));
    }
    return sockets;
}

std::string hostGroup(const std::string& address)
{
    in6_addr binary {};
    if (::inet_pton(AF_INET6, address.c_str(), &binary) != 1) {
        return address;
    }
    std::fill(std::begin(binary.s6_addr) + 8, std::end(binary.s6_addr), 0);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &binary, text, sizeof text);
    return std::string(text) + "/64";
}

const Socket& SocketServer::listeningSocket() const
{
    if (listening_.empty()) {
        throw std::logic_error("internal error: no listening socket");
    }
    return listening_.front();
}

SocketDevice SocketServer::accept()
{
    if (listening_.empty()) {
        throw std::logic_error("internal error: accept without a listening socket");
    }
    Socket accepted = acceptNext(listening_, nextListener_, stopSource_);
    setNoDelay(accepted.native());
    capSendBuffer(accepted);
    return SocketDevice(std::move(accepted));
}

bool isResourceExhaustion(const std::error_code& code) noexcept
{
    // What the standard library's own calls report, the creation of a thread among them.
    static constexpr int standardErrors[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN};
    // An error number has meaning only within its category: on Windows, system codes are not errno
    // values, so each category has its own list.
    if (code.category() == std::generic_category()) {
        return holds(standardErrors, code.value());
    }
    return code.category() == std::system_category()
        && holds(calls::resourceExhaustionErrors(), code.value());
}

bool isTransientAcceptError(const std::error_code& code) noexcept
{
    // Exhaustion counts as transient too, since descriptors or memory may become free again.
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

ConnectionLimit connectionLimit(const std::filesystem::path& root)
{
    // The main, acceptor, worker and termination threads and those of the services beside
    // them; a thread limit leaves room for them.
    static constexpr std::size_t serverThreads = 32;
    auto lessServerThreads = [](ConnectionLimit limit) {
        limit.value -= std::min(limit.value, serverThreads);
        return limit;
    };

    ConnectionLimit lowest {std::numeric_limits<std::size_t>::max(), "no system limit"};
    auto take = [&](ConnectionLimit limit) {
        if (limit.value < lowest.value) {
            lowest = std::move(limit);
        }
    };
    if (const std::size_t descriptors = calls::descriptorLimit().soft;
        descriptors != std::numeric_limits<std::size_t>::max()) {
        take({descriptors, vformat("the open-file limit (RLIMIT_NOFILE {})", descriptors)});
    }
    if (const std::size_t threads = calls::threadLimit();
        threads != std::numeric_limits<std::size_t>::max()) {
        take(lessServerThreads({threads, vformat("the process limit (RLIMIT_NPROC {})", threads)}));
    }
    for (ConnectionLimit& limit : calls::systemThreadLimits(root)) {
        take(lessServerThreads(std::move(limit)));
    }
    return lowest;
}

void capSendBuffer(const Socket& socket) noexcept
{
    // A value set by hand also ends the system's growth of the buffer for this socket.
    calls::setSendBuffer(socket.native(), connectionSendBuffer);
}

} // namespace vardune::network
