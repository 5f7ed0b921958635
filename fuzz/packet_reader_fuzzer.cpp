// Feeds arbitrary bytes to the frame reader in pieces whose sizes the input chooses, under a
// limit on the announced length that the input chooses too (and may raise after the first
// packet, as a connection does after its handshake). Only the corrupt-data error, and the
// internal error of an empty frame, may come out, and no packet exceeds its limit.
#include "messaging/packet_reader.h"
#include "utils/base/errors.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

using namespace vardune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
    constexpr std::uint64_t limits[] = {messaging::maxPacketSize, 65'536, 1000, 23};
    std::uint64_t limit = limits[data[1] & 3];
    const bool raiseAfterFirst = (data[1] & 4) != 0;
    const std::uint8_t* input = data + 2;
    const std::size_t length = size - 2;
    std::size_t consumed = 0;
    const messaging::TransferFunction transfer = [&](std::span<std::byte> window) -> std::uint64_t {
        const std::size_t n = std::min({window.size(), chunk, length - consumed});
        std::memcpy(window.data(), input + consumed, n);
        consumed += n;
        return n;
    };

    messaging::PacketReader reader(limit);
    try {
        for (;;) {
            const bool completed = reader.readStep(transfer);
            if (auto packet = reader.takePacket()) {
                if (packet->size() > limit || packet->size() > consumed) {
                    __builtin_trap();
                }
                if (raiseAfterFirst) {
                    limit = messaging::maxPacketSize;
                    reader.setLimit(limit);
                }
            }
            if (!completed && consumed == length) {
                break;
            }
        }
    } catch (const CorruptDataError&) {
    } catch (const std::logic_error& error) {
        if (std::string(error.what())
            != "internal error: failed to validate the size of the read window") {
            throw;
        }
    }
    return 0;
}
