#pragma once

#include "messaging/framing.h"
#include "utils/raw_vector.h"

#include <cstddef>
#include <cstdint>

namespace vardune::messaging {

// Writes one frame at a time: the header, then the payload, a window per step.
class PacketWriter {
public:
    // Takes the payload over and prepares its frame. Only while idle; a payload above
    // maxPacketSize is refused (std::logic_error, a program error).
    void assignPacket(tools::RawVector<std::byte>&& payload);

    // Transfers out of the current window once; true when this call completed the window.
    // Exceptions of the transfer function pass through.
    bool writeStep(const TransferFunction& transfer);

    bool isIdle() const noexcept { return state_ == State::Idle; }

    // Bytes of the frame not yet transferred, header included; 0 while idle.
    std::size_t unsentBytes() const noexcept;

private:
    enum class State { Idle, Header, Payload };

    State state_ = State::Idle;
    tools::RawVector<std::byte> header_;
    tools::RawVector<std::byte> payload_;
    std::uint64_t progress_ = 0;
};

} // namespace vardune::messaging
