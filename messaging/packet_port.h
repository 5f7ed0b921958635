#pragma once

#include "utils/base/raw_vector.h"

#include <cstddef>
#include <optional>

namespace vardune::messaging {

// The packet side of a connection that the message layer drives: completed packets come
// out, one packet at a time goes in. PacketChannel is the one over TLS.
class PacketPort {
public:
    virtual ~PacketPort() = default;

    // The completed incoming packet, if there is one.
    virtual std::optional<tools::RawVector<std::byte>> takePacket() = 0;
    // Only while isIdle(); a payload above maxPacketSize is a program error.
    virtual void assignPacket(tools::RawVector<std::byte>&& payload) = 0;
    virtual bool isIdle() const = 0;

protected:
    PacketPort() = default;
    PacketPort(const PacketPort&) = default;
    PacketPort& operator=(const PacketPort&) = default;
};

} // namespace vardune::messaging
