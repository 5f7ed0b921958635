#include "messaging/packet_channel.h"

#include <chrono>
#include <limits>
#include <type_traits>
#include <utility>

namespace vardune::messaging {

namespace {

// The wait's timeout for a deadline; none for one too far away to count in nanoseconds.
std::optional<std::chrono::nanoseconds> timeUntil(chrono::TimePoint deadline)
{
    const chrono::Ticks left = deadline - chrono::now();
    if (left <= chrono::Ticks::zero()) {
        return std::chrono::nanoseconds::zero();
    }
    constexpr auto longest
        = std::chrono::duration_cast<chrono::Ticks>(std::chrono::nanoseconds::max());
    if (left >= longest) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

} // namespace

static_assert(std::is_nothrow_move_constructible_v<PacketChannel>);
static_assert(!std::is_copy_constructible_v<PacketChannel>);

PacketChannel::PacketChannel(net::TlsSocket&& socket)
    : socket_(std::move(socket))
{
}

std::optional<tools::RawVector<std::byte>> PacketChannel::takePacket()
{
    return reader_.takePacket();
}

void PacketChannel::assignPacket(tools::RawVector<std::byte>&& payload)
{
    writer_.assignPacket(std::move(payload));
}

bool PacketChannel::isIdle() const
{
    return writer_.isIdle();
}

ChannelStatus PacketChannel::pump(const io::StopSource& stopSource, chrono::TimePoint deadline)
{
    const bool readCompleted = reader_.readStep(
        [this](std::span<std::byte> window) -> std::uint64_t { return socket_.read(window); });

    bool writeCompleted = false;
    bool writePending = false;
    if (!writer_.isIdle()) {
        writeCompleted = writer_.writeStep(
            [this](std::span<std::byte> window) -> std::uint64_t { return socket_.write(window); });
        writePending = !writeCompleted;
    }
    // Let the caller act on a completed window before waiting for more.
    if (readCompleted || writeCompleted) {
        return ChannelStatus::Done;
    }

    net::IoEvent request = net::IoEvent::Read | net::IoEvent::Stop;
    if (writePending) {
        request |= net::IoEvent::Write;
    }
    const std::optional<net::IoEvent> result
        = socket_.wait(request, stopSource, timeUntil(deadline));
    if (!result) {
        return ChannelStatus::TimedOut;
    }
    if (net::contains(*result, net::IoEvent::Stop)) {
        return ChannelStatus::Stopped;
    }
    return ChannelStatus::Done;
}

std::variant<std::vector<std::byte>, ChannelStatus> PacketChannel::receivePacket(
    const io::StopSource& stopSource, chrono::TimePoint deadline)
{
    for (;;) {
        if (chrono::now() >= deadline) {
            return ChannelStatus::TimedOut;
        }
        if (std::optional<tools::RawVector<std::byte>> packet = reader_.takePacket()) {
            return std::vector<std::byte>(packet->begin(), packet->end());
        }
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
        if (chrono::now() >= deadline) {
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
