/*
 * Feeds framed byte streams to a PacketReader and checks which packets or errors come out. A frame
 * is the byte 0x56, a length head and the payload. readStep works on one window and returns true
 * when that window is full; takePacket hands over a payload once it is complete, and must do so
 * before the next readStep. readAll runs this loop, and some tests step by hand to see how many
 * bytes were asked for and when.
 */
#include "messaging/packet_reader.h"

#include "frame_test_support.h"
#include "utils/base/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace vardune::messaging {
namespace {

using namespace testing;

enum class Outcome { Packets, CorruptData, LogicError };

// An error case looks for message as a part of the thrown text, so an empty message accepts
// whatever text comes with the right error type.
struct FrameCase {
    const char* name;
    Bytes input;
    Outcome outcome;
    std::vector<Bytes> packets = {};
    std::string message = {};
};

struct Result {
    std::vector<Bytes> packets;
    std::optional<Outcome> error;
    std::string message;
};

// Steps until the peer has nothing more, taking every completed packet.
Result readAll(ChunkedPeer& peer, PacketReader& reader)
{
    Result result;
    const TransferFunction transfer = peer.reader();
    // Only corrupt data and logic errors become a result. Another runtime error, such as the one
    // failAtCall injects, leaves readAll, and the resume test relies on that.
    try {
        for (;;) {
            const bool completed = reader.readStep(transfer);
            if (auto packet = reader.takePacket()) {
                result.packets.emplace_back(packet->begin(), packet->end());
            }
            // False alone may mean a chunk shorter than the window, so the peer must have run dry
            // as well.
            if (!completed && peer.exhausted()) {
                return result;
            }
        }
    } catch (const WithCorruptDataError<std::runtime_error>& error) {
        result.error = Outcome::CorruptData;
        result.message = error.what();
    } catch (const std::logic_error& error) {
        result.error = Outcome::LogicError;
        result.message = error.what();
    }
    return result;
}

const std::vector<FrameCase>& frameCases()
{
    // The second byte holds lengths up to 23 itself (0x17); 0x18 to 0x1B announce one, two, four
    // or eight length bytes, most significant first. So 0x01 0x2C reads as 1 * 256 + 44 = 300, and
    // 0x00 0x80 0x00 0x01 as 8388609, one above the limit. Longer forms than needed are accepted.
    static const std::vector<FrameCase> cases = {
        {"length in the initial byte", concat({bytes({0x56, 0x17}), filler(23)}), Outcome::Packets,
            {filler(23)}},
        {"one-byte length in a longer form than needed",
            concat({bytes({0x56, 0x18, 0x05}), filler(5)}), Outcome::Packets, {filler(5)}},
        {"two-byte length", concat({bytes({0x56, 0x19, 0x01, 0x00}), filler(256)}),
            Outcome::Packets, {filler(256)}},
        {"four-byte length", concat({bytes({0x56, 0x1A, 0, 0, 0, 0x03}), filler(3)}),
            Outcome::Packets, {filler(3)}},
        {"eight-byte length",
            concat({bytes({0x56, 0x1B, 0, 0, 0, 0, 0, 0, 0x01, 0x2C}), filler(300)}),
            Outcome::Packets, {filler(300)}},
        {"two frames back to back",
            concat({bytes({0x56, 0x02}), filler(2), bytes({0x56, 0x18, 0x01}), filler(1)}),
            Outcome::Packets, {filler(2), filler(1)}},
        {"reserved additional information 28", bytes({0x56, 0x1C, 0, 0, 0, 0}),
            Outcome::CorruptData},
        {"indefinite length", bytes({0x56, 0x1F, 0x01}), Outcome::CorruptData},
        {"negative integer head", bytes({0x56, 0x20, 0x01}), Outcome::CorruptData},
        {"wrong magic before a valid frame", concat({bytes({0x55, 0x56, 0x01}), filler(1)}),
            Outcome::CorruptData, {}, "corrupt stream: no magic byte found"},
        {"empty payload", bytes({0x56, 0x00}), Outcome::LogicError, {},
            "internal error: failed to validate the size of the read window"},
        {"length one above the limit", bytes({0x56, 0x1A, 0x00, 0x80, 0x00, 0x01, 0x00}),
            Outcome::CorruptData, {}, "exceeds the limit of 8388608 bytes"},
        {"length of 2^64 - 1", bytes({0x56, 0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
            Outcome::CorruptData, {}, "exceeds the limit"},
    };
    return cases;
}

TEST(PacketReader, ReadsOrRefusesEveryFrameFormWhateverTheTransferSize)
{
    for (const FrameCase& c : frameCases()) {
        // One byte at a time splits the frame at each position, including inside the length; the
        // largest value lets the peer fill whole windows.
        for (std::size_t chunk :
            {std::size_t {1}, std::size_t {3}, std::numeric_limits<std::size_t>::max()}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            ChunkedPeer peer(chunk, c.input);
            PacketReader reader;
            const Result result = readAll(peer, reader);
            if (c.outcome == Outcome::Packets) {
                EXPECT_FALSE(result.error) << result.message;
                EXPECT_EQ(result.packets, c.packets);
            } else {
                EXPECT_EQ(result.error, c.outcome);
                EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
            }
        }
    }
}

TEST(PacketReader, LeavesTheNextFrameUntouchedUntilThePacketIsTaken)
{
    const Bytes first = concat({bytes({0x56, 0x03}), filler(3)});
    // The peer offers everything at once, so consumed() shows what the reader asked for.
    ChunkedPeer peer(
        std::numeric_limits<std::size_t>::max(), concat({first, bytes({0x56, 0x01, 0x2A})}));
    const TransferFunction transfer = peer.reader();
    PacketReader reader;

    EXPECT_TRUE(reader.readStep(transfer));
    EXPECT_EQ(peer.consumed(), 2u);
    EXPECT_FALSE(reader.takePacket());
    EXPECT_TRUE(reader.readStep(transfer));
    EXPECT_EQ(peer.consumed(), first.size());

    try {
        // The refusal has to come before the transfer is called, or bytes of the next frame would
        // be taken too early; consumed() stays at 5.
        reader.readStep(transfer);
        ADD_FAILURE() << "read while a packet is ready";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
            "internal error: attempt to read a new packet when the previous one is ready");
    }
    EXPECT_EQ(peer.consumed(), first.size());

    auto packet = reader.takePacket();
    ASSERT_TRUE(packet);
    EXPECT_EQ(Bytes(packet->begin(), packet->end()), filler(3));
    EXPECT_FALSE(reader.takePacket());
    const Result rest = readAll(peer, reader);
    EXPECT_EQ(rest.packets, std::vector<Bytes> {bytes({0x2A})});
}

TEST(PacketReader, PayloadBufferGrowsWithTheBytesThatArriveNotWithTheAnnouncedLength)
{
    const Bytes payload = filler(maxPacketSize);
    const Bytes frame = concat({bytes({0x56, 0x1A, 0x00, 0x80, 0x00, 0x00}), payload});
    // The head announces 8388608 bytes, exactly the limit, but only 100,000 bytes of the frame
    // exist for now.
    std::size_t available = 100'000;
    std::size_t consumed = 0;
    std::size_t furthestOffered = 0;
    const TransferFunction transfer = [&](std::span<std::byte> window) -> std::uint64_t {
        // The highest stream position a window has reached shows how far the buffer was opened,
        // whether or not bytes arrived.
        furthestOffered = std::max(furthestOffered, consumed + window.size());
        const std::size_t n = std::min(window.size(), available - consumed);
        std::memcpy(window.data(), frame.data() + consumed, n);
        consumed += n;
        return n;
    };
    PacketReader reader;
    while (reader.readStep(transfer)) { }
    EXPECT_EQ(consumed, available);
    EXPECT_LE(furthestOffered, 256U * 1024) << "buffer sized from the announcement";

    // The lambda sees this variable by reference, so the same reader goes on with the rest of the
    // frame.
    available = frame.size();
    std::optional<tools::RawVector<std::byte>> packet;
    while (!packet && reader.readStep(transfer)) {
        packet = reader.takePacket();
    }
    ASSERT_TRUE(packet);
    EXPECT_TRUE(std::equal(packet->begin(), packet->end(), payload.begin(), payload.end()));
}

TEST(PacketReader, LargePayloadWaitsForItsMemoryWhileSmallOnesPassAndResumesOnceGranted)
{
    PacketMemory memory(PacketMemory::minimumLimit);
    io::StopSource otherWakeUp;
    PacketMemory::Claim other(memory, otherWakeUp);
    // Leaves 4 MiB free, half of what the large payload announces, so the reader has to wait.
    ASSERT_TRUE(other.request(PacketMemory::minimumLimit - maxPacketSize / 2));

    io::StopSource wakeUp;
    PacketReader reader;
    reader.setMemory(memory, wakeUp);
    const Bytes small = filler(PacketMemory::unclaimedPacketBytes);
    const Bytes large = filler(maxPacketSize);
    // The heads are written by hand: 0x40 0x00 is 16384 and must equal unclaimedPacketBytes for
    // the small payload to match.
    ChunkedPeer peer(std::numeric_limits<std::size_t>::max(),
        concat({bytes({0x56, 0x19, 0x40, 0x00}), small, bytes({0x56, 0x1A, 0x00, 0x80, 0x00, 0x00}),
            large}));
    const TransferFunction transfer = peer.reader();
    std::vector<Bytes> packets;
    // The bound keeps the loop finite should the reader never start to wait.
    for (int step = 0; step < 100 && !reader.waitsForMemory(); ++step) {
        reader.readStep(transfer);
        if (auto packet = reader.takePacket())
            packets.emplace_back(packet->begin(), packet->end());
    }
    EXPECT_EQ(packets, std::vector<Bytes> {small});
    // Only the first window of the large one, which is all it may hold unclaimed.
    EXPECT_EQ(peer.consumed(), 4 + small.size() + 6 + PacketMemory::unclaimedPacketBytes);
    EXPECT_TRUE(reader.waitsForMemory());
    EXPECT_FALSE(reader.readStep(transfer));
    EXPECT_FALSE(wakeUp.isSignalled());

    other.release();
    EXPECT_TRUE(wakeUp.isSignalled());
    // The reader stopped inside the payload and keeps the first 16384 bytes, so reading on yields
    // the packet whole.
    EXPECT_EQ(readAll(peer, reader).packets, std::vector<Bytes> {large});
    EXPECT_EQ(memory.claimed(), 0U) << "a complete packet holds no claim";
}

TEST(PacketReader, AppliesItsOwnLimitToTheAnnouncedLength)
{
    PacketReader reader(64 * 1024);
    ChunkedPeer fits(std::numeric_limits<std::size_t>::max(),
        concat({bytes({0x56, 0x19, 0x01, 0x00}), filler(256)}));
    EXPECT_EQ(readAll(fits, reader).packets, std::vector<Bytes> {filler(256)});

    // The head comes without payload: 0x00010001 is 65537, so the refusal rests on the
    // announcement alone.
    ChunkedPeer above(
        std::numeric_limits<std::size_t>::max(), bytes({0x56, 0x1A, 0x00, 0x01, 0x00, 0x01}));
    const Result refused = readAll(above, reader);
    EXPECT_EQ(refused.error, Outcome::CorruptData);
    EXPECT_EQ(refused.message,
        "corrupt stream: announced packet size 65537 exceeds the limit of 65536 bytes");
}

TEST(PacketReader, ResumesAtTheSameByteAfterTheTransferThrew)
{
    const Bytes frame = concat({bytes({0x56, 0x19, 0x00, 0x07}), filler(7)});
    // With one byte per call, each of the 11 frame bytes gets its turn to fail. The packet
    // completes only with the last one, so the first readAll never takes a packet that the
    // exception then discards.
    for (std::size_t failing = 0; failing < frame.size(); ++failing) {
        SCOPED_TRACE("failing call " + std::to_string(failing));
        ChunkedPeer peer(1, frame);
        peer.failAtCall(failing);
        PacketReader reader;
        EXPECT_THROW(readAll(peer, reader), std::runtime_error);
        // The same reader goes on; a byte lost or stored twice would spoil the head or the
        // payload.
        EXPECT_EQ(readAll(peer, reader).packets, std::vector<Bytes> {filler(7)});
    }
}

} // namespace
} // namespace vardune::messaging
