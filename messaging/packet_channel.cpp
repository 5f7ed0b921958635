/*
 * Drives one frame reader and one frame writer over a TLS socket and notes when each direction
 * last moved bytes. One pump tries a read step and a write step and waits on the socket only if
 * neither completed its window. receivePacket and sendPacket repeat pump until they have a result,
 * while a caller with its own loop can use pump, takePacket and assignPacket directly.
 */
#include "messaging/packet_channel.h"

#include "utils/base/errors.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vardune::messaging {

static_assert(std::is_nothrow_move_constructible_v<PacketChannel>);
static_assert(!std::is_copy_constructible_v<PacketChannel>);

PacketChannel::PacketChannel(net::TlsSocket&& socket, chrono::Clock clock)
    : socket_(std::move(socket))
    , clock_(std::move(clock))
{
}

std::optional<tools::RawVector<std::byte>> PacketChannel::takePacket()
{
    return reader_.takePacket();
}

void PacketChannel::assignPacket(tools::RawVector<std::byte>&& payload)
{
    writer_.assignPacket(std::move(payload));
    // Time starts at the handover, so a peer that takes nothing is measured from here and not from
    // an earlier packet.
    lastOutputProgress_ = clock_();
}

bool PacketChannel::isIdle() const
{
    return writer_.isIdle();
}

std::optional<chrono::TimePoint> PacketChannel::lastOutputProgress() const noexcept
{
    if (writer_.isIdle()) {
        return std::nullopt;
    }
    return lastOutputProgress_;
}

std::optional<chrono::TimePoint> PacketChannel::lastInputProgress() const noexcept
{
    // No time is reported when the peer owes nothing: between frames, when input is no longer
    // read, or while the frame waits for memory.
    if (!reader_.isInsideFrame() || !readsInput() || reader_.waitsForMemory()) {
        return std::nullopt;
    }
    return lastInputProgress_;
}

bool PacketChannel::readStep()
{
    try {
        return reader_.readStep([this](std::span<std::byte> window) -> std::uint64_t {
            const std::uint64_t moved = socket_.read(window);
            // An empty read leaves the old time, so a peer that stalls inside a frame shows a
            // growing age.
            if (moved != 0) {
                lastInputProgress_ = clock_();
            }
            return moved;
        });
    } catch (const ConnectionClosed&) {
        // A clean end between frames leaves the other direction open (TLS 1.3 half-close);
        // anything else, a stream cut inside a frame or a broken connection, ends it.
        if (!socket_.peerClosed() || !reader_.isBetweenFrames()) {
            throw;
        }
        inputEnded_ = true;
        return true; // the caller must see the end before anything waits
    }
}

bool PacketChannel::writeStep()
{
    // Stays 0 if the step moves nothing, and then the time of the last progress is kept.
    std::uint64_t moved = 0;
    const bool completed = writer_.writeStep([this, &moved](std::span<std::byte> window) {
        moved = socket_.write(window);
        return std::uint64_t {moved};
    });
    if (moved != 0) {
        lastOutputProgress_ = clock_();
    }
    return completed;
}

ChannelStatus PacketChannel::pump(const io::StopSource& stopSource, chrono::TimePoint deadline)
{
    // Nor for the time its frame waits for memory.
    if (reader_.waitsForMemory()) {
        lastInputProgress_ = clock_();
    }
    const bool readCompleted = readsInput() && readStep();

    bool writeCompleted = false;
    bool writePending = false;
    if (!writer_.isIdle()) {
        writeCompleted = writeStep();
        writePending = !writeCompleted;
    }
    // Let the caller act on a completed window before waiting for more.
    if (readCompleted || writeCompleted) {
        return ChannelStatus::Done;
    }

    net::IoEvent request = net::IoEvent::Stop;
    // Input waiting for memory is not waited for: the grant signals the stop source.
    if (readsInput() && !reader_.waitsForMemory()) {
        request |= net::IoEvent::Read;
    }
    // Asked for only when a write is unfinished; a socket with room to send would otherwise end
    // the wait at once.
    if (writePending) {
        request |= net::IoEvent::Write;
    }
    const std::optional<net::IoEvent> result
        = socket_.wait(request, stopSource, chrono::timeUntil(deadline, clock_()));
    if (!result) {
        return ChannelStatus::TimedOut;
    }
    // Stop takes precedence when it is reported together with readiness.
    if (net::contains(*result, net::IoEvent::Stop)) {
        return ChannelStatus::Stopped;
    }
    return ChannelStatus::Done;
}

std::variant<std::vector<std::byte>, ChannelStatus> PacketChannel::receivePacket(
    const io::StopSource& stopSource, chrono::TimePoint deadline)
{
    for (;;) {
        // Tested first, so a deadline already past gives TimedOut even if a packet is complete;
        // that packet stays in the reader for a later call.
        if (clock_() >= deadline) {
            return ChannelStatus::TimedOut;
        }
        if (std::optional<tools::RawVector<std::byte>> packet = reader_.takePacket()) {
            return std::vector<std::byte>(packet->begin(), packet->end());
        }
        // Tested after takePacket, so a completed packet is still delivered before the end is
        // reported.
        if (inputEnded_) {
            throw WithConnectionClosed<std::runtime_error>("connection is closed by the peer");
        }
        // A timeout from pump needs no case of its own, as the clock test at the top of the loop
        // settles it.
        if (pump(stopSource, deadline) == ChannelStatus::Stopped) {
            return ChannelStatus::Stopped;
        }
    }
}

ChannelStatus PacketChannel::sendPacket(tools::RawVector<std::byte>&& payload,
    const io::StopSource& stopSource, chrono::TimePoint deadline)
{
    writer_.assignPacket(std::move(payload));
    for (;;) {
        // TimedOut does not mean that nothing was sent: this test precedes the idle test, so part
        // of the frame or all of it may be out. An unfinished rest stays in the writer.
        if (clock_() >= deadline) {
            return ChannelStatus::TimedOut;
        }
        if (writer_.isIdle()) {
            return ChannelStatus::Done;
        }
        if (pump(stopSource, deadline) == ChannelStatus::Stopped) {
            return ChannelStatus::Stopped;
        }
    }
}

} // namespace vardune::messaging
