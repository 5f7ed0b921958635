/*
 * Frames a payload as magic byte, CBOR length and data, and moves it out through a transfer
 * function in one or two windows. Assigning a packet fills the head window; repeated write steps
 * then empty it, go on to the rest of a larger payload, and return to idle, when the next packet
 * may be assigned. The position in the current window is kept between steps, so a partial transfer
 * resumes where it stopped.
 */
#include "messaging/packet_writer.h"

#include "messaging/buffer_output_stream.h"
#include "utils/codec/cbor.h"

#include <algorithm>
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
    cborHelpers::BufferOutputStream stream;
    stream.write(packetMagic);
    cbor::Encoder(stream).writeUnsignedIntegral(payload.size());
    // The header's length varies with the payload size, so the room left is measured after writing
    // it. An empty payload gives a frame of the header alone.
    const std::size_t inHead = std::min(payload.size(), maxRecordPayload - stream.bytesWritten());
    stream.write(payload.data(), inHead);
    head_ = stream.takeData();
    // A payload that fits into the head is not needed any more.
    if (inHead < payload.size()) {
        payload_ = std::move(payload);
        restStart_ = inHead;
    } else {
        payload_ = {};
        restStart_ = 0;
    }

    progress_ = 0;
    state_ = State::Head;
}

bool PacketWriter::writeStep(const TransferFunction& transfer)
{
    std::span<std::byte> buffer;
    switch (state_) {
    case State::Idle:
        throw std::logic_error(
            "internal error: could not write data packet: no data packet assigned");
    case State::Head:
        buffer = std::span(head_.data(), head_.size());
        break;
    case State::Rest:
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
    case State::Head:
        head_ = {};
        if (!payload_.empty()) {
            // The second window spans the whole payload, so it starts past the bytes already sent
            // with the head; starting at 0 would send them twice.
            progress_ = restStart_;
            state_ = State::Rest;
            return true;
        }
        break;
    case State::Rest:
        break;
    default:
        throw std::logic_error(
            "internal error: unknown state machine state during write operation");
    }
    // Released, not kept for the next packet: a connection idles most of its life, and one
    // large packet must not cost it its size for as long as it stays.
    payload_ = {};
    progress_ = 0;
    state_ = State::Idle;
    return true;
}

std::size_t PacketWriter::unsentBytes() const noexcept
{
    switch (state_) {
    case State::Head:
        // If the head holds 16384 bytes, 5 of them header, then restStart_ is 16379; for a
        // 20000-byte payload with 1000 bytes sent this gives 15384 + 3621 = 19005.
        return head_.size() - static_cast<std::size_t>(progress_) + payload_.size() - restStart_;
    case State::Rest:
        return payload_.size() - static_cast<std::size_t>(progress_);
    default:
        return 0;
    }
}

} // namespace vardune::messaging
