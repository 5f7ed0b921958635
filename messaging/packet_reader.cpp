#include "messaging/packet_reader.h"

#include "utils/base/errors.h"
#include "utils/base/format.h"
#include "utils/codec/cbor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vardune::messaging {

namespace {

// The first payload window at most, and the smallest step by which a window grows: about
// one TLS record.
constexpr std::size_t payloadGrowth = 16 * 1024;

} // namespace

PacketReader::PacketReader(std::uint64_t limit)
    : limit_(limit)
{
    restart();
}

void PacketReader::setMemory(PacketMemory& memory, io::StopSource& wakeUp)
{
    claim_ = std::make_unique<PacketMemory::Claim>(memory, wakeUp);
}

bool PacketReader::claimMemory()
{
    if (claim_ == nullptr || length_ <= PacketMemory::unclaimedPacketBytes || claimGranted_)
        return true;
    claimGranted_ = claim_->request(static_cast<std::size_t>(length_));
    return claimGranted_;
}

void PacketReader::growPayload()
{
    // Claimed memory is this packet's already: one allocation, and no copies that would
    // hold half as much again beside it.
    if (claimGranted_) {
        payload_.resize(static_cast<std::size_t>(length_));
        return;
    }
    // Doubling keeps the copies of a growing payload below its final size.
    const std::size_t grown = std::max(payload_.size() * 2, payloadGrowth);
    payload_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length_, grown)));
}

void PacketReader::restart()
{
    if (claim_ != nullptr)
        claim_->release();
    claimGranted_ = false;
    header_.clear();
    header_.resize(2);
    // Nothing is reserved ahead: an idle connection holds no payload buffer.
    payload_ = {};
    length_ = 0;
    progress_ = 0;
    state_ = State::Start;
}

bool PacketReader::readStep(const TransferFunction& transfer)
{
    std::span<std::byte> buffer;
    switch (state_) {
    case State::Start:
    case State::Header:
        buffer = std::span(header_.data(), header_.size());
        break;
    case State::Payload:
        // A full window of a payload that must still grow: once its memory is granted.
        if (progress_ == payload_.size() && payload_.size() < length_) {
            if (!claimMemory())
                return false;
            growPayload();
        }
        buffer = std::span(payload_.data(), payload_.size());
        break;
    case State::Ready:
        throw std::logic_error(
            "internal error: attempt to read a new packet when the previous one is ready");
    default:
        throw std::logic_error(
            "internal error: failed to calculate the read window in the current state");
    }
    if (!transferWindow(transfer, buffer, progress_, "read")) {
        return false;
    }

    switch (state_) {
    case State::Start:
        if (header_[0] != packetMagic) {
            throwCorruptDataError("corrupt stream: no magic byte found");
        }
        state_ = State::Header;
        headerStep();
        return true;
    case State::Header:
        headerStep();
        return true;
    case State::Payload:
        if (payload_.size() < length_) {
            // Without the memory the window stays full; the next step grows it once granted.
            if (claimMemory())
                growPayload();
        } else {
            state_ = State::Ready;
        }
        return true;
    default:
        throw std::logic_error("unknown state during read operation");
    }
}

void PacketReader::headerStep()
{
    if (progress_ == 2) {
        const auto initial = std::to_integer<unsigned>(header_[1]);
        if (initial >= 0x20) {
            cbor::throwCorruptDataError();
        }
        const unsigned additional = initial & 0x1F;
        if (additional >= 28) {
            cbor::throwCorruptDataError();
        }
        if (additional >= 24) {
            constexpr std::size_t headerSizes[] = {3, 4, 6, 10};
            header_.resize(headerSizes[additional - 24]);
            return;
        }
    }

    std::uint64_t length = 0;
    if (header_.size() == 2) {
        length = std::to_integer<std::uint64_t>(header_[1]);
    } else {
        for (std::size_t i = 2; i < header_.size(); ++i) {
            length = (length << 8) | std::to_integer<std::uint64_t>(header_[i]);
        }
    }
    // Checked before anything is allocated: the length comes from a peer that may not
    // have authenticated anything yet.
    if (length > limit_) {
        throwCorruptDataError(vformat(
            "corrupt stream: announced packet size {} exceeds the limit of {} bytes", length,
            limit_));
    }
    length_ = length;
    payload_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, payloadGrowth)));
    progress_ = 0;
    state_ = State::Payload;
}

std::optional<tools::RawVector<std::byte>> PacketReader::takePacket()
{
    if (state_ != State::Ready) {
        return std::nullopt;
    }
    tools::RawVector<std::byte> packet = std::move(payload_);
    restart();
    return packet;
}

} // namespace vardune::messaging
