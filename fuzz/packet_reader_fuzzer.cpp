// Feeds arbitrary bytes to the frame reader in pieces whose sizes the input chooses, under a
// limit on the announced length that the input chooses too (and may raise after the first
// packet, as a connection does after its handshake). The input also chooses whether the
// reader claims its packets from a memory bound, as a server connection does, and whether
// another connection holds nearly all of it, so that each claim must wait for it. Only the
// corrupt-data error, and the internal error of an empty frame, may come out; no packet
// exceeds its limit, a waiting reader moves no byte, and the bound is never exceeded.
#include "messaging/packet_memory.h"
#include "messaging/packet_reader.h"
#include "utils/base/errors.h"
#include "utils/io/stop_source.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

using namespace vardune;

namespace {

using messaging::PacketMemory;

// A granted claim allocates its whole length at once; with the bound, lengths stay below the
// 1 MiB that the campaigns allow a single allocation.
constexpr std::uint64_t largestClaimedLength = 1'000'000;

// Leaves only unclaimedPacketBytes for the reader: every claim it makes waits in line.
constexpr std::size_t rivalBytes = PacketMemory::minimumLimit - PacketMemory::unclaimedPacketBytes;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
    const bool bounded = (data[1] & 8) != 0;
    const bool contended = bounded && (data[1] & 16) != 0;
    const std::uint64_t largest = bounded ? largestClaimedLength : messaging::maxPacketSize;
    constexpr std::uint64_t limits[] = {messaging::maxPacketSize, 65'536, 1000, 23};
    std::uint64_t limit = std::min(limits[data[1] & 3], largest);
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

    PacketMemory memory(PacketMemory::minimumLimit);
    io::StopSource readerWakeUp;
    io::StopSource rivalWakeUp;
    std::optional<PacketMemory::Claim> rival;
    if (contended) {
        rival.emplace(memory, rivalWakeUp);
        rival->request(rivalBytes);
    }
    const std::size_t rivalHeld = contended ? rivalBytes : 0;
    bool waited = false;
    {
        messaging::PacketReader reader(limit);
        if (bounded) {
            reader.setMemory(memory, readerWakeUp);
        }
        try {
            for (;;) {
                const bool completed = reader.readStep(transfer);
                if (memory.claimed() > memory.limit()) {
                    __builtin_trap();
                }
                if (auto packet = reader.takePacket()) {
                    if (packet->size() > limit || packet->size() > consumed) {
                        __builtin_trap();
                    }
                    // A packet past the unclaimed size got its memory only when the rival gave
                    // way, and the memory went back when the packet was taken.
                    if ((contended && packet->size() > PacketMemory::unclaimedPacketBytes
                            && !waited)
                        || memory.claimed() != rivalHeld) {
                        __builtin_trap();
                    }
                    waited = false;
                    if (raiseAfterFirst) {
                        limit = largest;
                        reader.setLimit(limit);
                    }
                }
                if (reader.waitsForMemory()) {
                    // Only the rival can hold the reader back. Until it gives way, steps move
                    // nothing; then the reader is woken, and the rival waits behind it.
                    const std::size_t before = consumed;
                    if (!rival || reader.readStep(transfer) || consumed != before
                        || readerWakeUp.isSignalled()) {
                        __builtin_trap();
                    }
                    rival->release();
                    if (!readerWakeUp.isSignalled() || rival->request(rivalBytes)) {
                        __builtin_trap();
                    }
                    readerWakeUp.reset();
                    waited = true;
                    continue;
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
    }
    // The reader has given back what it held, and the rival got what it waited for.
    if (memory.claimed() != rivalHeld) {
        __builtin_trap();
    }
    return 0;
}
