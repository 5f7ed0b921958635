/*
 * Feeds byte streams cut at different points to two stream readers, FrameReader and
 * nats::LineReader, and checks the units they give back. Both are used the same way: append the
 * bytes received, then call next() until it yields nothing, since one append may complete several
 * units or none. Payloads go on through decodeMessageHeader, which splits off command, type and id
 * and leaves the body. Malformed input has to end in a WireError from next().
 */
#include "bench/loadgen/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardune::bench {
namespace {

std::string payloadOf(std::size_t size)
{
    // A server-information response body of the given size: envelope, array head, one name.
    std::string payload = "\x05\x01\x07\x81";
    // The 3 bytes are the name's own head, 0x79 and a two-byte length with the high byte first. A
    // size of 23 leaves 23 - 4 - 3 = 16 name bytes; a size below 7 would wrap around, as the type
    // is unsigned.
    const std::size_t nameSize = size - payload.size() - 3;
    payload += "\x79";
    payload.push_back(static_cast<char>(nameSize >> 8));
    payload.push_back(static_cast<char>(nameSize & 0xFF));
    payload.append(nameSize, 'n');
    return payload;
}

std::string framed(const std::string& head, const std::string& payload)
{
    return "V" + head + payload;
}

struct FrameCase {
    const char* name;
    std::string head;
    std::size_t size;
};

// Responses to ten thousand clients run past 64 KiB: every length head form must be read, also
// when the TLS layer hands the frame over one byte at a time.
TEST(FrameReader, ReadsEveryLengthHeadFormInAnyPieces)
{
    // Heads that contain a zero byte are built with an explicit length, as a string made from a
    // plain literal ends at the first zero. The sizes follow from the head bytes, for instance
    // 0x01 0x2C = 300 and 0x00011170 = 70000.
    const std::vector<FrameCase> cases = {
        {"in the initial byte", "\x17", 23},
        {"one length byte", "\x18\xC8", 200},
        {"two length bytes", "\x19\x01\x2C", 300},
        {"four length bytes", std::string("\x1A\x00\x01\x11\x70", 5), 70000},
        {"longer head than needed", std::string("\x19\x00\x1E", 3), 30},
    };
    for (const auto& testCase : cases) {
        const std::string payload = payloadOf(testCase.size);
        // The second frame shows that the reader consumes exactly the first one's bytes and no
        // more.
        const std::string stream = framed(testCase.head, payload) + framed("\x17", payloadOf(23));
        // Single bytes cut inside every frame head; the full size delivers both frames in one
        // append, so the loop below must drain the reader.
        for (const std::size_t piece : {std::size_t {1}, std::size_t {7}, stream.size()}) {
            FrameReader reader;
            std::vector<std::string> frames;
            for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
                reader.append(stream.data() + offset, std::min(piece, stream.size() - offset));
                while (auto frame = reader.next()) {
                    frames.emplace_back(*frame);
                }
            }
            ASSERT_EQ(frames.size(), 2u) << testCase.name << ", pieces of " << piece;
            EXPECT_EQ(frames[0], payload) << testCase.name;
            const MessageHeader header = decodeMessageHeader(frames[0]);
            EXPECT_EQ(header.command, serverInfoCommand);
            EXPECT_EQ(header.type, responseType);
            EXPECT_EQ(header.id, 7u);
            EXPECT_EQ(countServerInfoNames(header.body), 1u) << testCase.name;
        }
    }
}

// The first stream is the heartbeat frame with a wrong lead byte, and the last announces a payload
// of length zero. Its explicit length of 2 keeps the zero byte in the string.
TEST(FrameReader, RejectsStreamsTheServerNeverSends)
{
    for (const std::string& stream :
        {std::string("W\x03\x04\x02\xF6"), std::string("V\x20\x00"), std::string("V\x00", 2)}) {
        FrameReader reader;
        reader.append(stream.data(), stream.size());
        EXPECT_THROW(reader.next(), WireError) << stream;
    }
}

TEST(Messages, HandshakeRequestCarriesNameAndTaggedUuid)
{
    ClientUuid uuid {};
    // Marks at both ends of the UUID reveal a shifted or shortened copy; the zero bytes between
    // them must not end the text.
    uuid[0] = 0xAB;
    uuid[15] = 0xCD;
    const std::string frame = handshakeRequestFrame(3, "bench", uuid);
    FrameReader reader;
    reader.append(frame.data(), frame.size());
    const auto payload = reader.next();
    ASSERT_TRUE(payload);
    const MessageHeader header = decodeMessageHeader(*payload);
    EXPECT_EQ(header.command, handshakeCommand);
    EXPECT_EQ(header.type, requestType);
    EXPECT_EQ(header.id, 3u);
    // version 0, 0, text "bench", tag 37, byte string of 16
    const std::string expected = std::string("\x00\x00\x65", 3) + "bench" + "\xD8\x25\x50"
        + std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size());
    EXPECT_EQ(header.body, expected);
    EXPECT_EQ(heartbeatFrame(), "V\x03\x04\x02\xF6");
}

// The second peer's greeting and answers arrive split anywhere, a CR apart from its LF included.
TEST(NatsLineReader, SplitsLinesArrivingInAnyPieces)
{
    const std::string stream = "INFO {\"tls_required\":true}\r\n+OK\r\nPING\r\nPONG\r\n";
    for (const std::size_t piece : {std::size_t {1}, std::size_t {5}, stream.size()}) {
        nats::LineReader reader;
        std::vector<std::string> lines;
        for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
            reader.append(stream.data() + offset, std::min(piece, stream.size() - offset));
            while (auto line = reader.next()) {
                lines.emplace_back(*line);
            }
        }
        EXPECT_EQ(lines,
            (std::vector<std::string> {"INFO {\"tls_required\":true}", "+OK", "PING", "PONG"}))
            << "pieces of " << piece;
    }
    nats::LineReader endless;
    // A line that never ends must not be buffered without bound: the append passes, and next()
    // gives up on the 70000 characters.
    const std::string noEnd(70000, 'x');
    endless.append(noEnd.data(), noEnd.size());
    EXPECT_THROW(endless.next(), WireError);
}

} // namespace
} // namespace vardune::bench
