#pragma once

#include "utils/io/socket.h"
#include "utils/io/stop_source.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vardune::net {

// What a wait asks for and what it found. In a request, Read and Write name the readiness
// waited for; the stop source is always waited for. In a result, Read and Write mean the
// socket reported that readiness, Stop that the stop source is signalled. A result may hold
// bits that were not asked for.
enum class IoEvent : unsigned { None = 0, Read = 1, Write = 2, Stop = 4 };

constexpr IoEvent operator|(IoEvent a, IoEvent b)
{
    return static_cast<IoEvent>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr IoEvent operator&(IoEvent a, IoEvent b)
{
    return static_cast<IoEvent>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr IoEvent operator~(IoEvent a)
{
    return static_cast<IoEvent>(~static_cast<unsigned>(a) & 7U);
}
constexpr IoEvent& operator|=(IoEvent& a, IoEvent b)
{
    return a = a | b;
}
constexpr IoEvent& operator&=(IoEvent& a, IoEvent b)
{
    return a = a & b;
}
// True when `set` holds any bit of `bits`.
constexpr bool contains(IoEvent set, IoEvent bits)
{
    return (set & bits) != IoEvent::None;
}

// One connection's non-blocking TCP socket with the record of the network events seen and
// not yet consumed: readable adds FD_READ, writable FD_WRITE, the peer's close of its
// sending side (TCP FIN) FD_CLOSE. FD_READ is consumed by receive, FD_WRITE by a send that
// would block; FD_CLOSE stays once seen. Once a receive has found nothing, later receives
// find nothing without asking the system until a wait records input again: a loop woken
// for other work then makes no read call.
//
// What feeds the record differs between the systems. Linux: what each wait reports, and a
// wait whose readiness is recorded already returns at once; hang-up and error mean the
// connection is broken. Windows: the socket's network events are selected (WSAEventSelect)
// on an event object of its own, the record is fed by WSAEnumNetworkEvents, and the wait is
// WaitForMultipleObjects on the stop source's event and that one; FD_CLOSE with an error (a
// reset or abort) means broken.
//
// A peer that closed only its sending side may still read, so FD_CLOSE does not end the
// connection: it counts as readable (receive then returns what is left, then 0), and a wait
// for writing alone still waits for writability, so that answers to what the peer sent
// before its close still reach it. A connection gone in both directions (reset, error,
// hang-up) makes every poll throw "connection closed".
//
// Owns the socket. Used by one thread at a time; only the stop source is touched by others.
// An EventSocket made from an invalid socket exists, but poll, receive and send throw.
class EventSocket {
public:
    static constexpr std::uint32_t FD_READ = 0x01;
    static constexpr std::uint32_t FD_WRITE = 0x02;
    static constexpr std::uint32_t FD_CLOSE = 0x20;

    EventSocket() noexcept = default;
    // A valid socket is switched to non-blocking mode (std::system_error on failure).
    explicit EventSocket(network::Socket&& socket);

    // The source is left with an invalid socket and an empty record.
    EventSocket(EventSocket&& other) noexcept;
    EventSocket& operator=(EventSocket&& other) noexcept;

    // Returns as soon as a requested readiness is recorded or reported (FD_CLOSE counts as
    // readable), or the stop source is signalled; empty when the timeout (none: no limit)
    // passed first. A request without bits returns a result without bits at once. Throws
    // WithConnectionClosed<std::runtime_error> once the connection is gone both ways.
    std::optional<IoEvent> poll(IoEvent request, const io::StopSource& stopSource,
        std::optional<std::chrono::nanoseconds> timeout);

    // Empty: nothing to read now; 0: the peer closed its side; otherwise the count read.
    // Errors of the socket propagate as std::system_error.
    std::optional<std::size_t> receive(void* buffer, std::size_t length, int flags);

    // The count sent; 0 when nothing can be sent now (or length was 0).
    std::size_t send(const void* data, std::size_t length, int flags);

    // Steps of poll, public for the layers that wait through it.
    void updateNetworkEvents();
    IoEvent readyEvents(const io::StopSource& stopSource) const;

    // False when a receive would find nothing without asking the system (Linux: drained, and
    // no wait has reported input since); a loop woken for other work may then skip its read.
    bool mayReceive() const noexcept
    {
        return !drained_ || broken_ || (networkEvents_ & (FD_READ | FD_CLOSE)) != 0;
    }

    std::uint32_t networkEvents() const noexcept { return networkEvents_; }
    const network::Socket& socket() const noexcept { return socket_; }
    bool isValid() const noexcept { return static_cast<bool>(socket_); }

private:
    // The system's steps of poll: selecting the socket's events when it is taken over;
    // looking at what the system holds for the socket before the record is consulted;
    // waiting for the request's readiness or the stop, false when the timeout passed first.
    void selectEvents();
    void refreshEvents();
    bool waitForEvents(IoEvent request, const io::StopSource& stopSource,
        std::optional<std::chrono::nanoseconds> timeout);

    // Adds network events the system reported to the record; `broken` when the connection
    // can move no more.
    void record(std::uint32_t events, bool broken) noexcept;
    // The recorded readiness; throws once the connection is broken.
    IoEvent recordedEvents() const;

    std::uint32_t networkEvents_ = 0;
    bool broken_ = false; // reset, error or hang-up seen: nothing can move any more
    bool drained_ = false; // a receive found nothing, and no wait has recorded input since
    // What the system sets on the selected network events (Windows); empty where the
    // socket itself is waited on (Linux).
    UniqueHandle event_;
    network::Socket socket_;
};

} // namespace vardune::net
