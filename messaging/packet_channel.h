#pragma once

#include "messaging/framing.h"
#include "messaging/packet_port.h"
#include "messaging/packet_reader.h"
#include "messaging/packet_writer.h"
#include "net/tls_socket.h"
#include "utils/clock.h"
#include "utils/stop_source.h"

#include <cstddef>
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
// error); assignPacket only while isIdle.
class PacketChannel final : public PacketPort {
public:
    explicit PacketChannel(net::TlsSocket&& socket);

    std::optional<tools::RawVector<std::byte>> takePacket() override;
    void assignPacket(tools::RawVector<std::byte>&& payload) override;
    bool isIdle() const override;

    // One read step, one write step when a packet is being written, and, only when neither
    // completed a window, one wait for input, output (when a write is pending) or the stop
    // source, until the deadline. Done: a window completed or the wait saw readiness.
    // Errors of the frames, the transfers and the wait pass through.
    ChannelStatus pump(const io::StopSource& stopSource, chrono::TimePoint deadline);

    // The next packet, in a vector of exactly its size; or Stopped, or TimedOut (also when
    // the deadline has passed before anything was read).
    std::variant<std::vector<std::byte>, ChannelStatus> receivePacket(
        const io::StopSource& stopSource, chrono::TimePoint deadline);

    // Takes the payload over and writes its whole frame into TLS: Done, or Stopped, or
    // TimedOut with the frame still assigned.
    ChannelStatus sendPacket(tools::RawVector<std::byte>&& payload,
        const io::StopSource& stopSource, chrono::TimePoint deadline);

    net::TlsSocket& socket() noexcept { return socket_; }

private:
    PacketReader reader_;
    PacketWriter writer_;
    net::TlsSocket socket_;
};

} // namespace vardune::messaging
