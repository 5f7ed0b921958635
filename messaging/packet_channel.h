#pragma once

#include "messaging/framing.h"
#include "messaging/packet_port.h"
#include "messaging/packet_reader.h"
#include "messaging/packet_writer.h"
#include "net/tls_socket.h"
#include "utils/base/clock.h"
#include "utils/io/stop_source.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace vardune::messaging {

// The packet layer of one connection: a frame reader and a frame writer over the
// connection's TLS socket, which it owns. Used by the connection's thread only; other
// threads may only signal the stop sources passed in. Movable, not copyable. After any
// exception of its operations the channel is only to be destroyed, which closes TLS.
//
// Calling order: once pump has completed a packet, takePacket must come before the next
// pump, receivePacket or sendPacket (a read step while a packet is ready is an internal
// error) unless input is paused; assignPacket only while isIdle.
//
// When the peer ends its sending side cleanly between two frames (its close notification or
// a TCP FIN), input ends instead of failing: the channel reads no more, and can still send
// to a peer that may still read. The end of the peer's stream inside a frame, or a broken
// connection, throws the connection-closed error of the read step.
class PacketChannel final : public PacketPort {
public:
    // Progress times and deadlines are read from `clock`, the connection's.
    PacketChannel(net::TlsSocket&& socket, chrono::Clock clock);

    // The largest payload the peer may announce (maxPacketSize at first); a larger
    // announcement fails the read step with the corrupt-data error before any allocation.
    void setIncomingLimit(std::uint64_t limit) noexcept { reader_.setLimit(limit); }

    // While paused, pump neither reads nor waits for input: the peer's data stays in the
    // transport, which is how a connection pushes back on a peer that sends faster than it
    // reads. A completed packet may stay untaken meanwhile.
    void pauseInput(bool paused) noexcept
    {
        // The peer is not to blame for the pause: a frame it was sending gets its time anew.
        if (inputPaused_ && !paused) {
            lastInputProgress_ = clock_();
        }
        inputPaused_ = paused;
    }

    // Bounds what this connection's incoming packets hold together with all others of the
    // same memory; `wakeUp`, the stop source of the caller's pumps, is signalled when memory
    // waited for is granted. Both must outlive the channel.
    void setPacketMemory(PacketMemory& memory, io::StopSource& wakeUp)
    {
        reader_.setMemory(memory, wakeUp);
    }

    // True while the frame that is arriving may grow no further until its memory is granted.
    bool waitsForMemory() const noexcept { return reader_.waitsForMemory(); }

    // While a frame is arriving, read and neither paused nor waiting for memory: when its
    // bytes last moved, or when it was last held back. Empty otherwise.
    std::optional<chrono::TimePoint> lastInputProgress() const noexcept;

    // True once the peer's sending side ended between two frames; nothing more arrives.
    bool inputEnded() const noexcept { return inputEnded_; }

    // Bytes of the assigned packet not yet handed to TLS, header included.
    std::size_t unsentBytes() const noexcept { return writer_.unsentBytes(); }

    // While a packet is being written: when its bytes last moved into TLS (or it was
    // assigned). Empty while the writer is idle.
    std::optional<chrono::TimePoint> lastOutputProgress() const noexcept;

    std::optional<tools::RawVector<std::byte>> takePacket() override;
    void assignPacket(tools::RawVector<std::byte>&& payload) override;
    bool isIdle() const override;

    // One read step, one write step when a packet is being written, and, only when neither
    // completed a window, one wait for input, output (when a write is pending) or the stop
    // source, until the deadline. Done: a window completed, input ended, or the wait saw
    // readiness. Errors of the frames, the transfers and the wait pass through.
    ChannelStatus pump(const io::StopSource& stopSource, chrono::TimePoint deadline);

    // The next packet, in a vector of exactly its size; or Stopped, or TimedOut (also when
    // the deadline has passed before anything was read). Throws
    // WithConnectionClosed<std::runtime_error> when input ends first.
    std::variant<std::vector<std::byte>, ChannelStatus> receivePacket(
        const io::StopSource& stopSource, chrono::TimePoint deadline);

    // Takes the payload over and writes its whole frame into TLS: Done, or Stopped, or
    // TimedOut with the frame still assigned.
    ChannelStatus sendPacket(tools::RawVector<std::byte>&& payload,
        const io::StopSource& stopSource, chrono::TimePoint deadline);

    net::TlsSocket& socket() noexcept { return socket_; }

private:
    bool readsInput() const noexcept { return !inputPaused_ && !inputEnded_; }
    bool readStep();
    bool writeStep();

    PacketReader reader_;
    PacketWriter writer_;
    net::TlsSocket socket_;
    chrono::Clock clock_;
    bool inputPaused_ = false;
    bool inputEnded_ = false;
    chrono::TimePoint lastOutputProgress_ {};
    chrono::TimePoint lastInputProgress_ {};
};

} // namespace vardune::messaging
