/*
 * Checks which handshake packets decodeHandshakeRequest() accepts and which error the others
 * raise. Packets are assembled from CBOR items: handshake() puts a name item and what follows it
 * behind a fixed valid envelope, so a case varies one part only, and decode() runs header and
 * request decoding as one step. The name has to be valid UTF-8 of at most 255 bytes, counted after
 * its chunks are joined.
 */
#include "server/handshake_request.h"

#include "messaging/buffer_output_stream.h"
#include "utils/base/errors.h"
#include "utils/codec/cbor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::server {
namespace {

using namespace std::string_view_literals;

using Bytes = std::vector<std::byte>;

// All sixteen bytes differ, so a swapped or shifted byte shows in the comparison.
const core::Uuid someUuid(
    core::Uuid::Bytes {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

Bytes encode(const std::function<void(cbor::Encoder&)>& write)
{
    cborHelpers::BufferOutputStream stream;
    cbor::Encoder encoder(stream);
    write(encoder);
    const auto data = stream.takeData();
    return Bytes(data.begin(), data.end());
}

// Turns bytes into an item without the encoder, for forms that are malformed or chunked. The
// length is the view's: a plain literal would end at its first zero byte, so such a case needs the
// sv suffix.
Bytes raw(std::string_view bytes)
{
    const auto* start = reinterpret_cast<const std::byte*>(bytes.data());
    return Bytes(start, start + bytes.size());
}

// The encoder has to pass invalid UTF-8 through unchecked, since the cases below expect the
// refusal from decoding.
Bytes text(std::string_view value)
{
    return encode([&](cbor::Encoder& e) { e.writeStringValue(value); });
}

// Tag 37 marks a UUID in CBOR; the decoder insists on it.
Bytes taggedUuid()
{
    return encode([](cbor::Encoder& e) {
        e.writeTag(37);
        someUuid.encode(e);
    });
}

// The envelope (command 0, request, id 7), protocol version 0, any second integer, then the
// given name item and what follows it.
Bytes handshake(const Bytes& nameItem, const Bytes& after = taggedUuid())
{
    Bytes packet = encode([](cbor::Encoder& e) {
        e.writeSignedIntegral(std::int32_t {0});
        e.writeSignedIntegral(std::int32_t {0});
        e.writeUnsignedIntegral(std::uint64_t {7});
        e.writeUnsignedIntegral(std::uint64_t {0});
        e.writeUnsignedIntegral(std::uint64_t {12345});
    });
    // Both parts are appended as they are, so a broken name item reaches the decoder unchanged.
    packet.insert(packet.end(), nameItem.begin(), nameItem.end());
    packet.insert(packet.end(), after.begin(), after.end());
    return packet;
}

// An error from either step comes out of here, so the tests do not tell which of the two refused
// the packet.
HandshakeRequest decode(const Bytes& packet)
{
    return decodeHandshakeRequest(messaging::decodeMessageHeader(packet));
}

std::string repeat(std::string_view unit, std::size_t count)
{
    std::string result;
    for (std::size_t i = 0; i < count; ++i)
        result += unit;
    return result;
}

TEST(HandshakeRequestTest, AcceptsValidNamesUpToTheBound)
{
    struct Case {
        const char* name;
        Bytes nameItem;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";
    const std::string emoji = "\xF0\x9F\x98\x80";
    // The limit counts bytes, not characters: 85 characters of three bytes make 255. In the raw
    // items 7F opens a text of indefinite length and FF closes it; 78 FE announces a chunk of 254
    // bytes and 61 one of a single byte, together 255.
    const Case cases[] = {
        {"plain name", text("alpha"), "alpha"},
        {"empty name", text(""), ""},
        {"255 bytes", text(std::string(255, 'n')), std::string(255, 'n')},
        {"255 bytes of three-byte characters", text(repeat(euro, 85)), repeat(euro, 85)},
        {"every length of sequence and the highest code point",
            text("a\xC2\x80" + euro + "\xF4\x8F\xBF\xBF" + emoji),
            "a\xC2\x80" + euro + "\xF4\x8F\xBF\xBF" + emoji},
        {"control characters are valid UTF-8", text("\x1B[2J\n"), "\x1B[2J\n"},
        {"chunks of indefinite length joined to 255 bytes",
            raw("\x7F\x78\xFE" + std::string(254, 'c') + "\x61z\xFF"), std::string(254, 'c') + "z"},
        {"chunks that each hold whole characters", raw("\x7F\x62\xC3\xA4\x63\xE2\x82\xAC\xFF"),
            "\xC3\xA4\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = decode(handshake(c.nameItem));
        EXPECT_EQ(request.requestId, 7U);
        EXPECT_EQ(request.clientName, c.expected);
        EXPECT_EQ(request.clientUuid, someUuid);
    }
}

TEST(HandshakeRequestTest, IgnoresItemsAfterTheUuid)
{
    // The extra item is well formed, so only its presence could cause a refusal.
    Bytes after = taggedUuid();
    const Bytes extra = text("more");
    after.insert(after.end(), extra.begin(), extra.end());
    EXPECT_EQ(decode(handshake(text("x"), after)).clientName, "x");
}

TEST(HandshakeRequestTest, RefusesBadRequestsWithTheirErrors)
{
    struct Case {
        const char* name;
        Bytes packet;
        // The text of the plain runtime error; none for the corrupt-data error.
        std::optional<std::string> text;
    };
    // Builds a request that is valid except for the given envelope fields. A missing id is written
    // as null, not left out, so the items after it keep their places.
    const auto withEnvelope
        = [](std::int32_t command, std::optional<std::uint64_t> id, std::uint64_t version) {
              Bytes packet = encode([&](cbor::Encoder& e) {
                  e.writeSignedIntegral(command);
                  e.writeSignedIntegral(std::int32_t {0});
                  if (id)
                      e.writeUnsignedIntegral(*id);
                  else
                      e.write(cbor::NullTag {});
                  e.writeUnsignedIntegral(version);
                  e.writeUnsignedIntegral(std::uint64_t {0});
              });
              const Bytes rest = text("x");
              packet.insert(packet.end(), rest.begin(), rest.end());
              const Bytes uuid = taggedUuid();
              packet.insert(packet.end(), uuid.begin(), uuid.end());
              return packet;
          };
    // The length cases go one byte past the limit: 254 + 2 and 255 + 1 both make 256. Each chunk
    // has to be valid UTF-8 by itself, so 61 C3 followed by A4 is refused although the joined
    // bytes would be valid. 7B is followed by an eight-byte length, and those packets end early,
    // so a decoder must not allocate or wait for the announced size. D8 26 is tag 38, one past the
    // UUID tag.
    const Case cases[] = {
        {"no id", withEnvelope(0, std::nullopt, 0),
            "the received handshake request has no command id"},
        {"another command", withEnvelope(5, 0, 0),
            "received an unexpected command instead of the handshake request"},
        {"protocol version 1", withEnvelope(0, 0, 1), "unsupported protocol version"},
        {"256 bytes", handshake(text(std::string(256, 'n'))), std::nullopt},
        {"one two-byte character past 255 bytes",
            handshake(text(std::string(254, 'n') + "\xC3\xA4")), std::nullopt},
        {"chunks of indefinite length joined past 255 bytes",
            handshake(raw("\x7F\x78\xFF" + std::string(255, 'c') + "\x61z\xFF")), std::nullopt},
        {"chunks that split a two-byte character",
            handshake(raw("\x7F\x62"
                          "a\xC3\x61\xA4\xFF")),
            std::nullopt},
        {"chunks that split a four-byte character",
            handshake(raw("\x7F\x62\xF0\x9F\x62\x98\x80\xFF")), std::nullopt},
        {"a valid chunk after one that is cut", handshake(raw("\x7F\x61\xE2\x61z\xFF")),
            std::nullopt},
        {"a whole mebibyte", handshake(text(std::string(1 << 20, 'n'))), std::nullopt},
        {"2^64 - 1 bytes announced", handshake(raw("\x7B\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), {}),
            std::nullopt},
        {"2^32 bytes announced, a few sent", handshake(raw("\x7B\0\0\0\1\0\0\0\0abc"sv), {}),
            std::nullopt},
        {"stray continuation byte", handshake(text("a\x80")), std::nullopt},
        {"overlong two-byte form", handshake(text("\xC0\xAF")), std::nullopt},
        {"overlong three-byte form", handshake(text("\xE0\x80\xAF")), std::nullopt},
        {"overlong four-byte form", handshake(text("\xF0\x8F\xBF\xBF")), std::nullopt},
        {"surrogate", handshake(text("\xED\xA0\x80")), std::nullopt},
        {"above U+10FFFF", handshake(text("\xF4\x90\x80\x80")), std::nullopt},
        {"lead byte 0xFF", handshake(text("\xFF")), std::nullopt},
        {"sequence cut at the end", handshake(text("ab\xE2\x82")), std::nullopt},
        {"sequence cut by an ASCII byte", handshake(text("\xE2\x82z")), std::nullopt},
        {"name of the wrong type", handshake(raw("\x11")), std::nullopt},
        {"byte string without tag 37", handshake(text("x"), raw("\x50" + std::string(16, 'u'))),
            std::nullopt},
        {"other tag", handshake(text("x"), raw("\xD8\x26\x50" + std::string(16, 'u'))),
            std::nullopt},
        {"uuid missing", handshake(text("x"), {}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode(c.packet);
            // Does not throw, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const CorruptDataError&) {
            // The message is built only when the check fails, and then text holds a value, so the
            // dereference is valid.
            EXPECT_FALSE(c.text) << "the corrupt-data error instead of \"" << *c.text << "\"";
        } catch (const std::runtime_error& error) {
            // An empty optional never equals a string, so a plain runtime error where corrupt data
            // was expected fails too. Exceptions of other types leave the loop and end the test.
            EXPECT_EQ(c.text, std::optional<std::string>(error.what()));
        }
    }
}

} // namespace
} // namespace vardune::server
