#pragma once

#include "messaging/framing.h"
#include "utils/base/raw_vector.h"

#include <cstddef>
#include <cstdint>

namespace vardune::messaging {

// Writes one frame at a time, a window per step. The first window holds the frame header and
// as much of the payload as fits beside it into one TLS record, so that a small packet leaves
// in one record rather than a header record and a payload record; the rest of a larger payload
// is the second window.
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
    enum class State { Idle, Head, Rest };

    State state_ = State::Idle;
    tools::RawVector<std::byte> head_; // the header and the payload's first bytes
    tools::RawVector<std::byte> payload_; // the whole payload, while its rest is to be sent
    std::size_t restStart_ = 0; // where in payload_ the second window starts
    std::uint64_t progress_ = 0;
};

} // namespace vardune::messaging
