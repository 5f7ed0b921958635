/*
 * Checks that PacketWriter turns one payload into one frame and gets it out through a transfer
 * that may take few bytes, take none, or throw. assignPacket needs an idle writer; writeStep then
 * offers the current window and returns true when its last byte is gone, and isIdle() turns true
 * again after the final window. A ChunkedPeer collects the bytes, so the output can be compared
 * with the expected head and payload.
 */
#include "messaging/packet_writer.h"

#include "frame_test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vardune::messaging {
namespace {

using namespace testing;

tools::RawVector<std::byte> payloadOf(const Bytes& bytes)
{
    return tools::RawVector<std::byte>(std::span<const std::byte>(bytes));
}

TEST(PacketWriter, FramesEachPayloadWithTheShortestHeadAcrossPartialWrites)
{
    // The first window is the header with as much of the payload as fits into one TLS
    // record; a payload that does not fit completes a second window.
    struct Case {
        std::size_t size;
        Bytes header;
        // Output sizes at which writeStep must return true, counted from the start of the head.
        std::vector<std::size_t> windowEnds;
    };
    // 23 is the longest payload whose length fits in the second byte; 24 needs one more. With a
    // 4-byte head, 16380 bytes end at 16384 and fill one window, while 16381 leave a single byte
    // for the second.
    const Case cases[] = {
        {1, bytes({0x56, 0x01}), {3}},
        {23, bytes({0x56, 0x17}), {25}},
        {24, bytes({0x56, 0x18, 0x18}), {27}},
        {256, bytes({0x56, 0x19, 0x01, 0x00}), {260}},
        {16380, bytes({0x56, 0x19, 0x3F, 0xFC}), {16384}},
        {16381, bytes({0x56, 0x19, 0x3F, 0xFD}), {16384, 16385}},
        {65536, bytes({0x56, 0x1A, 0x00, 0x01, 0x00, 0x00}), {16384, 65542}},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk :
            {std::size_t {1}, std::size_t {3}, std::numeric_limits<std::size_t>::max()}) {
            SCOPED_TRACE("size " + std::to_string(c.size) + ", chunk " + std::to_string(chunk));
            ChunkedPeer peer(chunk);
            const TransferFunction transfer = peer.writer();
            PacketWriter writer;
            writer.assignPacket(payloadOf(filler(c.size)));
            EXPECT_FALSE(writer.isIdle());

            std::vector<std::size_t> completedAt;
            std::size_t calls = 0;
            while (!writer.isIdle()) {
                ++calls;
                if (writer.writeStep(transfer)) {
                    completedAt.push_back(peer.output().size());
                }
                // Holds after partial steps too: unsent bytes include the head, so size 24 starts
                // at 27.
                EXPECT_EQ(writer.unsentBytes(), c.header.size() + c.size - peer.output().size());
            }
            EXPECT_EQ(completedAt, c.windowEnds);
            EXPECT_EQ(peer.output(), concat({c.header, filler(c.size)}));
            if (chunk == std::numeric_limits<std::size_t>::max()) {
                EXPECT_EQ(calls, c.windowEnds.size()) << "one transfer per window";
            }
        }
    }
}

TEST(PacketWriter, ResumesAtTheSameByteAfterTheTransferThrew)
{
    const Bytes payload = filler(5);
    // Two head bytes and five payload bytes at one per call make seven calls that can fail.
    for (std::size_t failing = 0; failing < 7; ++failing) {
        SCOPED_TRACE("failing call " + std::to_string(failing));
        ChunkedPeer peer(1);
        peer.failAtCall(failing);
        const TransferFunction transfer = peer.writer();
        PacketWriter writer;
        writer.assignPacket(payloadOf(payload));
        bool threw = false;
        while (!writer.isIdle()) {
            // The exception is caught inside the loop so that the same writer, still not idle,
            // tries the byte again.
            try {
                writer.writeStep(transfer);
            } catch (const std::runtime_error&) {
                threw = true;
            }
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(peer.output(), concat({bytes({0x56, 0x05}), payload}));
    }
}

TEST(PacketWriter, AcceptsPayloadsUpToTheLimitOnly)
{
    PacketWriter writer;
    tools::RawVector<std::byte> largest;
    // The contents don't matter, since the test looks at the size alone and sends nothing.
    largest.resize(maxPacketSize);
    EXPECT_NO_THROW(writer.assignPacket(std::move(largest)));

    PacketWriter other;
    tools::RawVector<std::byte> tooLarge;
    tooLarge.resize(maxPacketSize + 1);
    EXPECT_THROW(other.assignPacket(std::move(tooLarge)), std::logic_error);
    // A refused payload must not leave the writer busy.
    EXPECT_TRUE(other.isIdle());
}

TEST(PacketWriter, ReportsMisuseAsInternalErrors)
{
    ChunkedPeer peer(std::numeric_limits<std::size_t>::max());
    const TransferFunction transfer = peer.writer();
    const auto expectLogicError = [](auto&& call, const std::string& text) {
        try {
            call();
            ADD_FAILURE() << "no error for: " << text;
        } catch (const std::logic_error& error) {
            // Compares the whole text; an exception of another type leaves the helper and fails
            // the test.
            EXPECT_EQ(error.what(), text);
        }
    };

    PacketWriter writer;
    expectLogicError([&] { writer.writeStep(transfer); },
        "internal error: could not write data packet: no data packet assigned");

    writer.assignPacket(payloadOf(filler(1)));
    expectLogicError([&] { writer.assignPacket(payloadOf(filler(1))); },
        "internal error: could not assign packet to the state machine: state machine must be in "
        "Idle state");

    PacketWriter empty;
    // An empty payload is a frame too: the head alone makes one window.
    empty.assignPacket({});
    EXPECT_TRUE(empty.writeStep(transfer));
    EXPECT_EQ(peer.output(), bytes({0x56, 0x00}));
    EXPECT_TRUE(empty.isIdle());
}

TEST(PacketWriter, MakesNoProgressWhenTheTransportTakesNothing)
{
    PacketWriter writer;
    writer.assignPacket(payloadOf(filler(2)));
    // Taking nothing is no error: the window stays as it was, and the next step sends all four
    // bytes from the start.
    const TransferFunction refuse = [](std::span<std::byte>) -> std::uint64_t { return 0; };
    EXPECT_FALSE(writer.writeStep(refuse));

    ChunkedPeer peer(std::numeric_limits<std::size_t>::max());
    const TransferFunction transfer = peer.writer();
    EXPECT_TRUE(writer.writeStep(transfer));
    EXPECT_TRUE(writer.isIdle());
    EXPECT_EQ(peer.output(), concat({bytes({0x56, 0x02}), filler(2)}));
}

} // namespace
} // namespace vardune::messaging
