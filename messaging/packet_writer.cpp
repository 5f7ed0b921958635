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
    std::byte* begin = nullptr;
    std::size_t size = 0;
    switch (state_) {
    case State::Idle:
        throw std::logic_error(
            "internal error: could not write data packet: no data packet assigned");
    case State::Header:
        begin = header_.data() + progress_;
        size = header_.size() - progress_;
        break;
    case State::Payload:
        begin = payload_.data() + progress_;
        size = payload_.size() - progress_;
        break;
    default:
        throw std::logic_error(
            "internal error: failed to calculate the write window in the current state");
    }
    if (size == 0 || begin == nullptr) {
        throw std::logic_error("internal error: failed to validate the size of the write window");
    }

    const std::uint64_t moved = transfer(std::span(begin, size));
    if (moved > size) {
        throw std::logic_error("internal error: transfer function moved more than its window");
    }
    progress_ += moved;
    if (moved < size) {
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

} // namespace vardune::messaging
