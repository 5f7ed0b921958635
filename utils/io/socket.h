#pragma once

#include "utils/base/native_handle.h"
#include "utils/io/stop_source.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vardune::network {

// Single owner of a TCP socket; an empty Socket is invalid and closes nothing. Failures of
// the system calls throw std::system_error carrying the system's error (errno, or Winsock's
// WSAGetLastError) in the system category, so callers can tell transient conditions from
// others (see isTransientAcceptError).
class Socket {
public:
    Socket() noexcept = default;
    explicit Socket(NativeSocket fd) noexcept
        : fd_(fd)
    {
    }

    Socket(Socket&&) noexcept = default;
    Socket& operator=(Socket&&) noexcept = default;

    // The longest listen backlog the system allows (SOMAXCONN; the kernel may cap it lower).
    static int maxBacklog() noexcept;

    // Creates a bound, listening socket. The numbers are the platform's own (stream 1, IPv4 2,
    // TCP 6; IPv6 is AF_INET6). Linux: reuseAddress sets SO_REUSEADDR so a restarted server can
    // bind a port that still has connections in TIME_WAIT. Windows: every listener is bound with
    // SO_EXCLUSIVEADDRUSE, so that no other socket can bind its port, and reuseAddress is not
    // used (there SO_REUSEADDR would share the port). Without localAddress the socket listens on
    // every address of the family; otherwise localAddress is an address literal of the family.
    // An IPv6 socket takes IPv6 connections only. Port 0 lets the kernel choose (see localPort).
    // The socket is non-blocking and not inherited by child processes. Throws
    // std::invalid_argument for an address that is no literal of the family.
    static Socket listeningSocketInternal(int type, std::uint16_t port, int family, int protocol,
        int backlog, bool reuseAddress, const std::optional<std::string>& localAddress = {});

    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
    NativeSocket native() const noexcept { return fd_.get(); }

    void makeNonBlocking(bool nonBlocking);

    // The port the socket is bound to, in host order.
    std::uint16_t localPort() const;
    // The connected peer's address in its usual form ("192.0.2.1", "2001:db8::1"; an
    // IPv4-mapped IPv6 address as the IPv4 address it carries), and with its port
    // ("192.0.2.1:5000", "[2001:db8::1]:5000"). Empty when the system cannot say.
    std::string peerAddress() const;
    std::string peerEndpoint() const;

    // Reads at most length bytes. Empty: nothing to read now (non-blocking socket);
    // 0: the peer has closed its side (or length was 0); otherwise the count read.
    std::optional<std::size_t> receive(void* buffer, std::size_t length, int flags);

    // Sends at most length bytes without ever raising SIGPIPE. Returns the count sent,
    // 0 when nothing can be sent now (non-blocking socket).
    std::size_t send(const void* data, std::size_t length, int flags);

    // Connects to the first address of the host that accepts, each attempt bounded by the
    // timeout. The socket is blocking, with TCP_NODELAY set. Throws ConnectFailed with
    // "could not resolve host "<host>": <reason>" or "could not connect to <host> port
    // <port>: <reason>".
    static Socket connect(
        const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

    void close() noexcept { fd_.reset(); }
    NativeSocket release() noexcept { return fd_.release(); }

private:
    UniqueSocket fd_;
};

// The family (AF_INET, AF_INET6) of an IPv4 or IPv6 address literal; empty for anything
// else, a host name among them.
std::optional<int> addressFamily(const std::string& address) noexcept;

// The listening sockets, as listeningSocketInternal makes them, for one address: an IPv4 or
// IPv6 literal (see addressFamily). "::" means every address of both families: one socket
// that also takes IPv4 connections, or two where the system keeps IPv6 sockets IPv6-only.
// With port 0 every socket gets the one port the kernel chose for the first.
std::vector<Socket> listenOn(const std::string& address, std::uint16_t port, int backlog);

// The part of a peer address (as peerAddress gives it) that one host owns: an IPv4 address
// whole, an IPv6 address's /64 ("2001:db8:0:1::/64"), which a site hands to one network and
// a host may fill with addresses of its own choosing. Anything else stays as it is.
std::string hostGroup(const std::string& address);

// A connection that could not be made; what() says to whom and why.
class ConnectFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for failures that come from running out of descriptors, buffers, memory or threads:
// they pass once resources are free again.
bool isResourceExhaustion(const std::error_code& code) noexcept;

// True for failures of accepting (or of taking over an accepted connection) that concern
// only that connection: the peer gave up, a firewall refused it, a network error of the new
// connection; and resource exhaustion.
bool isTransientAcceptError(const std::error_code& code) noexcept;

// Lets the process hold as many connections as the system allows: on Linux one descriptor
// per connection must not stop the server at the default soft limit, so that is raised to
// the hard limit. Windows sets no such limit.
void raiseConnectionLimit() noexcept;

// How many connections the process may hold at most, and what sets that: "the open-file
// limit (RLIMIT_NOFILE 1024)", "vm.max_map_count (65530, 40 in use, two per thread)".
struct ConnectionLimit {
    std::size_t value;
    std::string source;
};

// The lowest of the limits on connections: on Linux one descriptor and one thread each, so
// the open-file limit, and the thread limits with room for the server's own threads: the
// process's RLIMIT_NPROC, the kernel's pid_max, threads-max and max_map_count (a thread's
// stack and its guard page are two mappings), and the pids.max of the process's cgroup and
// of those above it, less what is in use now. Windows sets none of them: the largest value,
// "no system limit". `root` is where the system's files are read (see systemThreadLimits).
ConnectionLimit connectionLimit(const std::filesystem::path& root = "/");

// What the kernel may hold of one accepted connection's unsent output. Without a cap it grows
// to megabytes for a peer that stops reading, beside the server's own bound on queued output;
// this much still keeps a loopback or LAN reader at full speed.
inline constexpr int connectionSendBuffer = 512 * 1024;

// Caps the socket's send buffer at connectionSendBuffer; a failure only leaves the system's
// default. SocketServer::accept does it for every connection.
void capSendBuffer(const Socket& socket) noexcept;

// An accepted connection as handed out by SocketServer::accept.
class SocketDevice {
public:
    explicit SocketDevice(Socket&& socket) noexcept
        : socket_(std::move(socket))
    {
    }

    // Takes the socket out; the device is empty afterwards.
    Socket socket() noexcept { return std::move(socket_); }

private:
    Socket socket_;
};

// Accepts connections on a listening socket; a blocked accept ends when the stop source
// given with setStopSource is signalled. Used by one thread; only the stop source is shared.
class SocketServer {
public:
    // The stop source is borrowed and must outlive every accept; none means accept waits
    // only for connections.
    void setStopSource(io::StopSource& stopSource) noexcept { stopSource_ = &stopSource; }

    // Takes over a socket made by Socket::listeningSocketInternal; each socket given is
    // listened on beside those given before.
    void listenInternal(Socket&& listening) { listening_.push_back(std::move(listening)); }

    // Blocks until a client connects and returns it (not inherited, TCP_NODELAY set, its send
    // buffer capped at connectionSendBuffer; on Linux also non-blocking, as every connection
    // is served, which saves the event socket a call).
    // Throws StopRequested as soon as the stop source is signalled (checked first, so a
    // pending stop wins over a pending connection), std::system_error when
    // accepting fails, and std::logic_error when nothing listens.
    SocketDevice accept();

    // The bound port of the first listening socket; useful after listening on port 0.
    std::uint16_t port() const { return listeningSocket().localPort(); }

    // The first listening socket. Throws std::logic_error when nothing listens.
    const Socket& listeningSocket() const;

private:
    std::vector<Socket> listening_;
    // Where the next accept starts looking, so that no listener starves the others.
    std::size_t nextListener_ = 0;
    io::StopSource* stopSource_ = nullptr;
};

} // namespace vardune::network
