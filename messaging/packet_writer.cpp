#include "messaging/packet_writer.h"

#include "messaging/buffer_output_stream.h"
#include "utils/cbor.h"

#include <stdexcept>
#include <utility>

namespace vardune::messaging {

void PacketWriter::assignPacket(tools::RawVector<std::byte>&& payload)
{
    if (state_ != State::Idle) {
        throw std::logic_error("internal error: could not assign packet to the state machine: "
                               "state machine must be in Idle state");
    }
    if (payload.size() > maxPacketSize) {
        throw std::logic_error(
            "internal error: could not assign packet to the state machine: the assigned packet "
            "must be smaller than the maximum TLS record size (16 KB)");
    }
    payload_ = std::move(payload);

    cborHelpers::BufferOutputStream stream;
    stream.write(packetMagic);
    cbor::Encoder(stream).writeUnsignedIntegral(payload_.size());
    header_ = stream.takeData();

    progress_ = 0;
    state_ = State::Header;
}

bool PacketWriter::writeStep(const TransferFunction& transfer)
{
    std::span<std::byte> buffer;
    switch (state_) {
    case State::Idle:
        throw std::logic_error(
            "internal error: could not write data packet: no data packet assigned");
    case State::Header:
        buffer = std::span(header_.data(), header_.size());
        break;
    case State::Payload:
        buffer = std::span(payload_.data(), payload_.size());
        break;
    default:
        throw std::logic_error(
            "internal error: failed to calculate the write window in the current state");
    }
    if (!transferWindow(transfer, buffer, progress_, "write")) {
        return false;
    }

    switch (state_) {
    case State::Header:
        progress_ = 0;
        state_ = State::Payload;
        return true;
    case State::Payload:
        header_.clear();
        payload_.clear();
        progress_ = 0;
        state_ = State::Idle;
        return true;
    default:
        throw std::logic_error(
            "internal error: unknown state machine state during write operation");
    }
}

std::size_t PacketWriter::unsentBytes() const noexcept
{
    switch (state_) {
    case State::Header:
        return header_.size() - static_cast<std::size_t>(progress_) + payload_.size();
    case State::Payload:
        return payload_.size() - static_cast<std::size_t>(progress_);
    default:
        return 0;
    }
}

} // namespace vardune::messaging
