// Decodes arbitrary bytes as a message: the envelope, then every item of the body with the
// reader its type asks for. Only the corrupt-data error may come out.
#include "messaging/message_dispatcher.h"
#include "utils/base/errors.h"
#include "utils/codec/cbor.h"
#include "utils/codec/uuid.h"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace vardune;

namespace {

// Takes one item per pass, with bits 0 to 3 of the selector choosing between two readers or two
// arguments for integers, byte strings and text, so the input also decides which target types are
// tried. Errors are left to the caller; the loop ends with the stream or at a type that has no
// reader.
void readItems(cbor::Decoder& decoder, std::uint8_t selector)
{
    while (decoder.stream().remaining() != 0) {
        switch (decoder.dataType()) {
        case cbor::DataType::UnsignedInteger:
            if (selector & 1) {
                decoder.readUnsignedIntegral<std::uint8_t>();
            } else {
                decoder.readUnsignedIntegral<std::uint64_t>();
            }
            break;
        case cbor::DataType::NegativeInteger:
            if (selector & 2) {
                decoder.readSignedIntegral<std::int16_t>();
            } else {
                decoder.readSignedIntegral<std::int64_t>();
            }
            break;
        case cbor::DataType::ByteString:
            if (selector & 4) {
                core::Uuid::decode(decoder);
            } else {
                decoder.readByteString();
            }
            break;
        case cbor::DataType::TextString:
            decoder.readStringValue(selector & 8 ? 16 : static_cast<std::size_t>(-1));
            break;
        case cbor::DataType::Array:
            decoder.readArray();
            break;
        case cbor::DataType::Tag:
            decoder.readTag();
            break;
        case cbor::DataType::Null:
            decoder.read(cbor::NullTag {});
            break;
        case cbor::DataType::Boolean:
            decoder.readBoolean();
            break;
        case cbor::DataType::Break:
            decoder.readBreak();
            break;
        // The item has not been consumed, so another pass would meet the same type again and never
        // finish.
        default:
            return; // no reader of ours for maps, floats and undefined
        }
        // Mixes the bits for the next item: from 0 the values run 1, 6, 31, 156, and then 781
        // wraps to 13. Bit 0 flips on each pass.
        selector = static_cast<std::uint8_t>(selector * 5 + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
    try {
        const messaging::MessageHeader header = messaging::decodeMessageHeader(input);
        io::MemoryInputStream stream(header.body);
        cbor::Decoder decoder(stream);
        // The last byte serves twice, as part of the packet and as the first selector; the size
        // test keeps the index from going below zero.
        readItems(decoder, size == 0 ? 0 : data[size - 1]);
    } catch (const CorruptDataError&) {
    }
    return 0;
}
