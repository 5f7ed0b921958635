/*
 * Tests the CBOR Encoder and Decoder against bytes written out by hand, and once against each
 * other in a round trip. On the encoder side, encode() runs a callback on a stream with a tiny
 * window and returns what was collected. On the decoder side, the bytes are read from an in-memory
 * stream whose remaining count or read position shows how much was consumed. Several tests are
 * tables of cases run by one loop, so a new case needs only a new row.
 */
#include "utils/codec/cbor.h"

#include "utils/base/errors.h"
#include "utils/codec/uuid.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace vardune::cbor {
namespace {

using Bytes = std::vector<std::byte>;

// Taking ints lets the tables mix hex values and characters such as 'a' without casts. Values
// belong in 0 to 255, since the conversion keeps only the low 8 bits.
Bytes bytes(std::initializer_list<int> values)
{
    Bytes result;
    for (int value : values) {
        result.push_back(static_cast<std::byte>(value));
    }
    return result;
}

// A sink with a 4-byte window, so that writes go through both refill paths.
class SmallWindowStream final : public io::OutputStream<std::byte> {
public:
    // Joins the bytes already moved to data_ with those still pending in the window, so a caller
    // needs no flush before it looks at the output.
    Bytes written() const
    {
        Bytes result = data_;
        result.insert(result.end(), window_, windowEnd());
        return result;
    }
    std::string streamDescription() const override { return "test sink"; }

private:
    // While no buffer is set the write position is null, and the window then counts as empty
    // because its end equals its start.
    const std::byte* windowEnd() const { return writePosition() ? writePosition() : window_; }
    // Copies the pending bytes but leaves the write position alone, so each caller must set a new
    // buffer afterwards or the same bytes would be appended twice. as_const makes both ends of the
    // range const std::byte*, as the insert needs one iterator type.
    void flushWindow() { data_.insert(data_.end(), std::as_const(*this).window_, windowEnd()); }
    void refillWriteWindow() override
    {
        // Must come before the window is handed out again, as the next writes overwrite it from
        // its start.
        flushWindow();
        setWriteBuffer(window_, window_ + sizeof window_);
    }
    std::size_t writeBlock(const std::byte* items, std::size_t count) override
    {
        // Pending small writes are older than this block, so they go first to keep the output in
        // order.
        flushWindow();
        data_.insert(data_.end(), items, items + count);
        // Start and end are equal, which leaves nothing pending and no room: a further write has
        // to ask the sink again.
        setWriteBuffer(window_, window_);
        return count;
    }

    std::byte window_[4] {};
    Bytes data_;
};

// The result is taken while the encoder still exists, so the tests rely on it holding back no
// bytes until its destruction.
Bytes encode(const std::function<void(Encoder&)>& write)
{
    SmallWindowStream stream;
    Encoder encoder(stream);
    write(encoder);
    return stream.written();
}

// The values sit on both sides of each change of length. Up to 23 the value is in the head byte
// itself, so 23 gives 0x17, while 24 needs a following byte: 0x18 0x18. 255 is the last to fit one
// byte; 256 takes two, high byte first: 0x19 0x01 0x00.
TEST(CborEncoder, WritesEveryHeadInItsShortestForm)
{
    struct Case {
        std::function<void(Encoder&)> write;
        Bytes expected;
    };
    // A negative n is stored as -1 - n, so -25 becomes 24 (0x38 0x18) and this minimum becomes
    // 2^63 - 1, the 0x7F and seven 0xFF expected below. Plain negation would overflow here.
    const std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
    // An Array with a size carries it in the head (3 gives 0x83); without one it opens an array of
    // indefinite length, 0x9F, which ends with a break, 0xFF.
    const Case cases[] = {
        {[](Encoder& e) { e.writeUnsignedIntegral(0u); }, bytes({0x00})},
        {[](Encoder& e) { e.writeUnsignedIntegral(23u); }, bytes({0x17})},
        {[](Encoder& e) { e.writeUnsignedIntegral(24u); }, bytes({0x18, 0x18})},
        {[](Encoder& e) { e.writeUnsignedIntegral(255u); }, bytes({0x18, 0xFF})},
        {[](Encoder& e) { e.writeUnsignedIntegral(256u); }, bytes({0x19, 0x01, 0x00})},
        {[](Encoder& e) { e.writeUnsignedIntegral(65536u); },
            bytes({0x1A, 0x00, 0x01, 0x00, 0x00})},
        {[](Encoder& e) { e.writeUnsignedIntegral(std::uint64_t {1} << 32); },
            bytes({0x1B, 0, 0, 0, 1, 0, 0, 0, 0})},
        {[](Encoder& e) { e.writeSignedIntegral(-1); }, bytes({0x20})},
        {[](Encoder& e) { e.writeSignedIntegral(-25); }, bytes({0x38, 0x18})},
        {[&](Encoder& e) { e.writeSignedIntegral(int64Min); },
            bytes({0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {[](Encoder& e) { e.writeStringValue("abcde"); }, bytes({0x65, 'a', 'b', 'c', 'd', 'e'})},
        {[](Encoder& e) {
             // Length 2 fits into the head, 0x42, and the content follows unchanged.
             e.writeByteString(bytes({1, 2}));
         },
            bytes({0x42, 1, 2})},
        {[](Encoder& e) { e.write(Array {3}); }, bytes({0x83})},
        {[](Encoder& e) { e.write(Array {}); }, bytes({0x9F})},
        {[](Encoder& e) { e.writeTag(37); }, bytes({0xD8, 0x25})},
        {[](Encoder& e) { e.write(NullTag {}); }, bytes({0xF6})},
        {[](Encoder& e) { e.writeBoolean(true); }, bytes({0xF5})},
        {[](Encoder& e) { e.writeBreak(); }, bytes({0xFF})},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The cases have no names, so the index tells which one failed.
        EXPECT_EQ(encode(cases[i].write), cases[i].expected) << "case " << i;
    }
}

// The encoder is held to the shortest form, but the decoder must also take the longer ones. All
// five inputs hold the value 5.
TEST(CborDecoder, AcceptsEveryFormOfAnIntegerHead)
{
    const Bytes forms[] = {
        bytes({0x05}),
        bytes({0x18, 0x05}),
        bytes({0x19, 0x00, 0x05}),
        bytes({0x1A, 0x00, 0x00, 0x00, 0x05}),
        bytes({0x1B, 0, 0, 0, 0, 0, 0, 0, 0x05}),
    };
    for (const Bytes& form : forms) {
        io::MemoryInputStream stream(form);
        Decoder decoder(stream);
        // Even the form with eight following bytes fits uint8_t, since the value decides about the
        // range and not the width it was written in.
        EXPECT_EQ(decoder.readUnsignedIntegral<std::uint8_t>(), 5);
        EXPECT_EQ(stream.remaining(), 0u);

        Bytes negative = form;
        // This bit turns an unsigned head into a negative one and keeps its length code: 0x05
        // becomes 0x25 and 0x18 becomes 0x38. The stored 5 then reads as -1 - 5 = -6.
        negative[0] |= std::byte {0x20};
        io::MemoryInputStream negativeStream(negative);
        EXPECT_EQ(Decoder(negativeStream).readSignedIntegral<std::int8_t>(), -6);
    }
}

// Each input is exactly at a limit and must pass. For the int32 minimum the stored number is
// 2147483647, and -1 - 2147483647 is -2147483648.
TEST(CborDecoder, ReadsIntegersUpToTheLimitsOfTheAskedType)
{
    struct Case {
        Bytes input;
        std::function<std::int64_t(Decoder&)> read;
        std::int64_t expected;
    };
    // The result is widened to int64_t so that one table can hold reads of different types.
    const auto int32
        = [](Decoder& d) -> std::int64_t { return d.readSignedIntegral<std::int32_t>(); };
    const Case cases[] = {
        {bytes({0x1A, 0x7F, 0xFF, 0xFF, 0xFF}), int32, std::numeric_limits<std::int32_t>::max()},
        {bytes({0x3A, 0x7F, 0xFF, 0xFF, 0xFF}), int32, std::numeric_limits<std::int32_t>::min()},
        {bytes({0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
            [](Decoder& d) { return d.readSignedIntegral<std::int64_t>(); },
            std::numeric_limits<std::int64_t>::min()},
        {bytes({0x19, 0xFF, 0xFF}),
            [](Decoder& d) -> std::int64_t { return d.readUnsignedIntegral<std::uint16_t>(); },
            65535},
    };
    for (const Case& c : cases) {
        io::MemoryInputStream stream(c.input);
        Decoder decoder(stream);
        EXPECT_EQ(c.read(decoder), c.expected);
    }
}

TEST(CborDecoder, RoundTripsEveryItemKindTheServerUses)
{
    const core::Uuid uuid(
        core::Uuid::Bytes {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const Bytes encoded = encode([&](Encoder& e) {
        e.writeSignedIntegral(-7);
        // At 30 bytes this text needs a length byte after its head and cannot fit into the sink's
        // 4-byte window.
        e.writeStringValue("name with more than four bytes");
        e.write(Array {2});
        e.writeByteString(bytes({9, 8, 7}));
        e.write(NullTag {});
        // The caller writes the tag before encode(), and the reader below takes it off with
        // readTag() before decode().
        e.writeTag(37);
        uuid.encode(e);
        e.writeBoolean(false);
    });

    io::MemoryInputStream stream(encoded);
    Decoder decoder(stream);
    EXPECT_EQ(decoder.readSignedIntegral<std::int32_t>(), -7);
    // Looking at the type first must leave the item in place for the read that follows.
    EXPECT_EQ(decoder.dataType(), DataType::TextString);
    EXPECT_EQ(decoder.readStringValue(), "name with more than four bytes");
    EXPECT_EQ(decoder.readArray().size, std::optional<std::uint64_t>(2));
    EXPECT_EQ(decoder.readByteString(), bytes({9, 8, 7}));
    EXPECT_EQ(decoder.dataType(), DataType::Null);
    decoder.read(NullTag {});
    EXPECT_EQ(decoder.readTag(), 37u);
    EXPECT_EQ(core::Uuid::decode(decoder), uuid);
    EXPECT_FALSE(decoder.readBoolean());
    // Every item was consumed to its last byte, with none left over.
    EXPECT_EQ(stream.remaining(), 0u);
}

TEST(CborDecoder, JoinsTheChunksOfStringsOfIndefiniteLength)
{
    // 0x7F opens a text of unknown length. Its chunks are "a" (head 0x61) and "bc" (head 0x78
    // 0x02), and 0xFF closes it. The last 0x01 is a separate item: reading it as 1 shows that the
    // break was consumed with the string.
    const Bytes text = bytes({0x7F, 0x61, 'a', 0x78, 0x02, 'b', 'c', 0xFF, 0x01});
    io::MemoryInputStream stream(text);
    Decoder decoder(stream);
    EXPECT_EQ(decoder.readStringValue(), "abc");
    EXPECT_EQ(decoder.readUnsignedIntegral<unsigned>(), 1u);

    const Bytes array = bytes({0x9F, 0x01, 0xFF});
    io::MemoryInputStream arrayStream(array);
    Decoder arrayDecoder(arrayStream);
    // No size means that the reader must look for the end itself: after the one element dataType()
    // reports Break, and readBreak() takes it.
    EXPECT_FALSE(arrayDecoder.readArray().size);
    EXPECT_EQ(arrayDecoder.readUnsignedIntegral<unsigned>(), 1u);
    EXPECT_EQ(arrayDecoder.dataType(), DataType::Break);
    arrayDecoder.readBreak();
}

TEST(CborDecoder, RefusesCorruptDataWithTheCorruptDataError)
{
    struct Case {
        const char* name;
        Bytes input;
        std::function<void(Decoder&)> read;
    };
    const auto readU64 = [](Decoder& d) { d.readUnsignedIntegral<std::uint64_t>(); };
    // Chunks are checked one by one: 0xC3 and 0xA4 would form a valid character when joined, yet
    // the text split between them is refused.
    const auto readText = [](Decoder& d) { d.readStringValue(); };
    const auto readBytes = [](Decoder& d) { d.readByteString(); };
    // The range cases lie one step past a limit: 0x19 0x01 0x00 is 256 for uint8, 0x18 0x80 is 128
    // and 0x38 0x80 is -1 - 128 = -129 for int8. The array announces 2^32 elements with one byte
    // behind it, and must fail at the head, before an element is read.
    const Case cases[] = {
        {"empty input", {}, readU64},
        {"truncated head", bytes({0x19, 0x01}), readU64},
        {"reserved additional information 28", bytes({0x1C}), readU64},
        {"reserved additional information 30", bytes({0x1E}), readU64},
        {"indefinite integer", bytes({0x1F}), readU64},
        {"reserved additional information in a string", bytes({0x7C}), readText},
        {"text where an integer is asked", bytes({0x61, 'a'}), readU64},
        {"negative where unsigned is asked", bytes({0x20}), readU64},
        {"integer where null is asked", bytes({0x00}), [](Decoder& d) { d.read(NullTag {}); }},
        {"above the range of uint8", bytes({0x19, 0x01, 0x00}),
            [](Decoder& d) { d.readUnsignedIntegral<std::uint8_t>(); }},
        {"above the range of int8", bytes({0x18, 0x80}),
            [](Decoder& d) { d.readSignedIntegral<std::int8_t>(); }},
        {"below the range of int8", bytes({0x38, 0x80}),
            [](Decoder& d) { d.readSignedIntegral<std::int8_t>(); }},
        {"below the range of int64", bytes({0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0}),
            [](Decoder& d) { d.readSignedIntegral<std::int64_t>(); }},
        {"string longer than the data", bytes({0x45, 1, 2}), readBytes},
        {"string of 2^64 - 1 bytes", bytes({0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
            readBytes},
        // 9 + length wraps around to 0 in 64 bits.
        {"string whose length wraps the bound check",
            bytes({0x7B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF7, 'a', 'b'}), readText},
        {"string over the caller's limit", bytes({0x63, 'a', 'b', 'c'}),
            [](Decoder& d) { d.readStringValue(2); }},
        {"chunk of another type", bytes({0x7F, 0x41, 'a', 0xFF}), readText},
        {"nested indefinite chunk", bytes({0x7F, 0x7F, 0xFF, 0xFF}), readText},
        {"unterminated indefinite string", bytes({0x7F, 0x61, 'a'}), readText},
        {"text chunks that split a character", bytes({0x7F, 0x61, 0xC3, 0x61, 0xA4, 0xFF}),
            readText},
        {"array count beyond the data", bytes({0x9B, 0, 0, 0, 1, 0, 0, 0, 0, 0}),
            [](Decoder& d) { d.readArray(); }},
        {"tag 37 UUID of 15 bytes",
            bytes({0x4F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
            [](Decoder& d) { core::Uuid::decode(d); }},
        {"tag 37 UUID as text",
            bytes({0x70, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
            [](Decoder& d) { core::Uuid::decode(d); }},
    };
    for (const Case& c : cases) {
        io::MemoryInputStream stream(c.input);
        Decoder decoder(stream);
        try {
            c.read(decoder);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const WithCorruptDataError<std::runtime_error>& error) {
            // The right type is not enough: the text must also say which data was being read.
            EXPECT_NE(std::string(error.what()).find("in-memory data"), std::string::npos)
                << c.name << ": " << error.what();
        } catch (const std::exception& error) {
            // Stands after the specific handler because the first match wins; in front of it, this
            // one would take the expected errors too.
            ADD_FAILURE() << c.name << ": wrong error " << error.what();
        }
    }
}

TEST(CborDecoder, DataTypeConsumesNothing)
{
    const Bytes input = bytes({0xD8, 0x25});
    io::MemoryInputStream stream(input);
    Decoder decoder(stream);
    EXPECT_EQ(decoder.dataType(), DataType::Tag);
    EXPECT_EQ(decoder.dataType(), DataType::Tag);
    // Compares addresses, so it also relies on the stream reading the vector in place and not from
    // a copy.
    EXPECT_EQ(stream.rawReadPosition(), input.data());
}

} // namespace
} // namespace vardune::cbor
