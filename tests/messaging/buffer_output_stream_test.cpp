/*
 * Pins down how the in-memory output stream grows its buffer, and that it can be used again once
 * its contents have been taken or moved away. A table of write sequences is played into fresh
 * streams; the buffer that takeData() hands out then shows both the bytes and the capacity
 * reached.
 */
#include "messaging/buffer_output_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vardune::cborHelpers {
namespace {

using Bytes = std::vector<std::byte>;

// Consecutive values from the seed on, wrapping after 255, so that a lost or misplaced byte shows;
// size 3 and seed 1 give 1, 2, 3.
Bytes pattern(std::size_t size, int seed)
{
    Bytes result(size);
    for (std::size_t i = 0; i < size; ++i) {
        result[i] = static_cast<std::byte>(static_cast<std::size_t>(seed) + i);
    }
    return result;
}

TEST(BufferOutputStream, GrowsAsTheWindowRulesSay)
{
    struct Write {
        std::size_t size;
        bool asBlock; // one write call; otherwise byte by byte
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::size_t capacity;
    };
    // Single bytes start with 512 and double when full, so byte 513 gives 1024. A block that does
    // not fit gets the larger of twice the capacity and the size needed: after one byte, 600 more
    // need 601 and get 1024, while 2000 more need 2001 and get just that. An empty stream has
    // nothing to double, so 600 stays 600 until the next byte makes it 1200.
    const Case cases[] = {
        {"first byte gets a 512-byte window", {{1, false}}, 512},
        {"a full window doubles", {{513, false}}, 1024},
        {"a block on an empty stream takes what it needs", {{600, true}}, 600},
        {"a block past the window grows to twice the capacity", {{1, false}, {600, true}}, 1024},
        {"a block larger than twice the capacity grows to its size", {{1, false}, {2000, true}},
            2001},
        {"a byte after a block fills the spare capacity first",
            {{1, false}, {600, true}, {1, false}}, 1024},
        {"a byte after an exact block doubles", {{600, true}, {1, false}}, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferOutputStream stream;
        Bytes expected;
        int seed = 0;
        for (const Write& write : c.writes) {
            // A new seed for each write makes neighbouring writes differ.
            const Bytes data = pattern(write.size, ++seed);
            if (write.asBlock) {
                stream.write(data.data(), data.size());
            } else {
                for (std::byte b : data) {
                    stream.write(b);
                }
            }
            expected.insert(expected.end(), data.begin(), data.end());
        }
        // Has to be asked before takeData(), which sets the count back to zero.
        EXPECT_EQ(stream.bytesWritten(), expected.size());
        tools::RawVector<std::byte> taken = stream.takeData();
        EXPECT_EQ(taken.capacity(), c.capacity);
        EXPECT_EQ(Bytes(taken.begin(), taken.end()), expected);
    }
}

TEST(BufferOutputStream, IsEmptyAndReusableAfterTakeDataAndAfterAMove)
{
    BufferOutputStream stream;
    stream.write(std::byte {1});
    BufferOutputStream moved(std::move(stream));
    moved.write(std::byte {2});
    // The source of a move must report no bytes; its byte 1 turns up in `moved`, ahead of byte 2.
    EXPECT_EQ(stream.bytesWritten(), 0u);

    tools::RawVector<std::byte> first = moved.takeData();
    EXPECT_EQ(Bytes(first.begin(), first.end()), (Bytes {std::byte {1}, std::byte {2}}));
    EXPECT_EQ(moved.bytesWritten(), 0u);
    // Byte 3 alone must come out next, with nothing left over from the first buffer.
    moved.write(std::byte {3});
    tools::RawVector<std::byte> second = moved.takeData();
    EXPECT_EQ(Bytes(second.begin(), second.end()), Bytes {std::byte {3}});
    EXPECT_EQ(moved.streamDescription(), "in-memory data");
}

} // namespace
} // namespace vardune::cborHelpers
