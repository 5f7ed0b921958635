#pragma once

#include "messaging/framing.h"
#include "utils/raw_vector.h"
#include "utils/static_vector.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vardune::messaging {

// Reads one frame at a time, a window per step, and never past the end of the current
// frame: the next frame's bytes stay in the transport until this packet has been taken.
class PacketReader {
public:
    PacketReader();

    // Transfers into the current window once. Returns true when this call completed the
    // window. Throws the corrupt-data error for a frame this reader refuses (no magic byte,
    // a head that is not a CBOR unsigned integer, a length above maxPacketSize), and
    // std::logic_error when called while a packet is ready. Exceptions of the transfer
    // function pass through; progress only counts what it returned.
    bool readStep(const TransferFunction& transfer);

    // The payload (exactly the announced bytes) once a frame is complete, restarting the
    // reader; nothing otherwise.
    std::optional<tools::RawVector<std::byte>> takePacket();

private:
    enum class State { Start, Header, Payload, Ready };

    void restart();
    void headerStep();

    State state_ = State::Start;
    tools::StaticVector<std::byte, 10> header_;
    tools::RawVector<std::byte> payload_;
    std::uint64_t progress_ = 0;
};

} // namespace vardune::messaging
