#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace vardune::messaging {

// First byte of every frame.
inline constexpr std::byte packetMagic {0x56};

// The largest payload this server writes, and the largest it accepts from a peer: no
// unauthenticated peer can make it allocate more for one frame.
inline constexpr std::uint64_t maxPacketSize = 8'388'608;

// The most plaintext one TLS record carries.
inline constexpr std::size_t maxRecordPayload = 16'384;

// Moves bytes between a window and the connection: fills the span from its start (reading)
// or consumes it from its start (writing). The span is never empty. Returns how many bytes
// it moved, at most the span's size; 0 when nothing can move now. May throw.
using TransferFunction = std::function<std::uint64_t(std::span<std::byte>)>;

// Offers the rest of `buffer` past `progress` to the transfer function once and advances
// `progress` by what it moved; true when that rest is gone. An empty rest or a transfer
// that claims more than it was offered is our own misuse (std::logic_error; `direction`,
// "read" or "write", names the window in the text).
bool transferWindow(const TransferFunction& transfer, std::span<std::byte> buffer,
    std::uint64_t& progress, std::string_view direction);

// The numeric values are part of the interface.
enum class ChannelStatus { Done = 0, Stopped = 1, TimedOut = 2 };

} // namespace vardune::messaging
