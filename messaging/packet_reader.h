#pragma once

#include "messaging/framing.h"
#include "messaging/packet_memory.h"
#include "utils/base/raw_vector.h"
#include "utils/base/static_vector.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vardune::messaging {

// Reads one frame at a time, a window per step, and never past the end of the current
// frame: the next frame's bytes stay in the transport until this packet has been taken.
// The payload buffer grows with the bytes that have arrived, not with the length the peer
// announced, so a peer holds no more of our memory than it has actually sent.
class PacketReader {
public:
    explicit PacketReader(std::uint64_t limit = maxPacketSize);

    // Transfers into the current window once. Returns true when this call completed the
    // window (a part of a payload that was then grown counts). Throws the corrupt-data
    // error for a frame this reader refuses (no magic byte, a head that is not a CBOR
    // unsigned integer, a length above the limit), and std::logic_error when called while
    // a packet is ready. Exceptions of the transfer function pass through; progress only
    // counts what it returned.
    bool readStep(const TransferFunction& transfer);

    // The payload (exactly the announced bytes) once a frame is complete, restarting the
    // reader; nothing otherwise.
    std::optional<tools::RawVector<std::byte>> takePacket();

    // The largest length a frame may announce; applies from the next header on.
    void setLimit(std::uint64_t limit) noexcept { limit_ = limit; }

    // From now on a payload grows past PacketMemory::unclaimedPacketBytes only once its whole
    // length is claimed from `memory`; until the claim is granted, read steps move nothing
    // (waitsForMemory) and `wakeUp` is signalled at the grant. Both must outlive the reader.
    void setMemory(PacketMemory& memory, io::StopSource& wakeUp);

    // True when no byte of a frame has been read since the last packet was taken.
    bool isBetweenFrames() const noexcept { return state_ == State::Start && progress_ == 0; }
    // True while a frame has begun and is not complete.
    bool isInsideFrame() const noexcept { return state_ != State::Ready && !isBetweenFrames(); }
    // True while the payload must grow and its memory was not granted as of the last step.
    bool waitsForMemory() const noexcept
    {
        return state_ == State::Payload && progress_ == payload_.size() && payload_.size() < length_
            && !(claim_ == nullptr || length_ <= PacketMemory::unclaimedPacketBytes
                || claimGranted_);
    }

private:
    enum class State { Start, Header, Payload, Ready };

    void restart();
    void headerStep();
    // Whether the payload may grow past its first window; asks the claim when it must.
    bool claimMemory();
    void growPayload();

    State state_ = State::Start;
    tools::StaticVector<std::byte, 10> header_;
    tools::RawVector<std::byte> payload_; // its size is the end of the current window
    std::uint64_t length_ = 0; // announced payload length
    std::uint64_t progress_ = 0;
    std::uint64_t limit_;
    std::unique_ptr<PacketMemory::Claim> claim_; // none: no bound beyond limit_
    bool claimGranted_ = false; // for the current packet
};

} // namespace vardune::messaging
