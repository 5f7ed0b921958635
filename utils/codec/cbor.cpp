/*
 * Reads and writes CBOR items over the program's streams, leaving the parsing and encoding of
 * heads to libcbor. For reading, peekHead decodes the next item into a Head without moving the
 * stream, takeHead checks the type and then advances, and the Decoder's methods add their limits.
 * Nesting is left to the caller: readArray yields only a count or an open end, after which the
 * caller reads the elements and, for an open end, the break. Writing mirrors this: heads go
 * through writeHead, and the contents of a string follow its head directly.
 */
#include "utils/codec/cbor.h"

#include "utils/base/errors.h"
#include "utils/base/format.h"
#include "utils/codec/utf8.h"

#include <cbor.h>

#include <stdexcept>

namespace vardune::cbor {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "CBOR counts are passed as size_t");

void throwCorruptDataError()
{
    vardune::throwCorruptDataError("corrupt CBOR data");
}

void throwCorruptDataError(const std::string& detail)
{
    vardune::throwCorruptDataError(detail);
}

namespace {

// One decoded head as libcbor's streaming decoder reports it.
struct Head {
    DataType type = DataType::Null;
    // The value of an integer, the number of a tag, or the count of an array or map. A negative
    // integer stands for -1 - argument, so -5 has argument 4.
    std::uint64_t argument = 0;
    bool indefinite = false;
    // Points into the stream's bytes, not to a copy; set only for strings of definite length.
    const std::byte* data = nullptr;
    std::size_t length = 0;
    bool boolean = false;
    // Bytes the item takes in the stream, including the contents of a definite string but not the
    // elements of an array or map.
    std::size_t size = 0;
};

Head& headOf(void* context)
{
    return *static_cast<Head*>(context);
}

// Serves arrays, maps and tags too, since their count or number is also the head's argument.
void setInteger(void* context, DataType type, std::uint64_t argument)
{
    headOf(context).type = type;
    headOf(context).argument = argument;
}

void setSimple(void* context, DataType type, bool indefinite = false)
{
    headOf(context).type = type;
    headOf(context).indefinite = indefinite;
}

void setString(void* context, DataType type, cbor_data data, std::size_t length)
{
    auto& head = headOf(context);
    head.type = type;
    head.data = reinterpret_cast<const std::byte*>(data);
    head.length = length;
}

// libcbor calls one of these for each decoded item, passing the Head as context. The encoded
// widths of integers and floats are merged into one type each, so readers accept a number in any
// width. The table is built once, on first use.
const cbor_callbacks& callbacks()
{
    static const cbor_callbacks instance = [] {
        cbor_callbacks c = cbor_empty_callbacks;
        c.uint8 = [](void* x, std::uint8_t v) { setInteger(x, DataType::UnsignedInteger, v); };
        c.uint16 = [](void* x, std::uint16_t v) { setInteger(x, DataType::UnsignedInteger, v); };
        c.uint32 = [](void* x, std::uint32_t v) { setInteger(x, DataType::UnsignedInteger, v); };
        c.uint64 = [](void* x, std::uint64_t v) { setInteger(x, DataType::UnsignedInteger, v); };
        c.negint8 = [](void* x, std::uint8_t v) { setInteger(x, DataType::NegativeInteger, v); };
        c.negint16 = [](void* x, std::uint16_t v) { setInteger(x, DataType::NegativeInteger, v); };
        c.negint32 = [](void* x, std::uint32_t v) { setInteger(x, DataType::NegativeInteger, v); };
        c.negint64 = [](void* x, std::uint64_t v) { setInteger(x, DataType::NegativeInteger, v); };
        c.byte_string
            = [](void* x, cbor_data d, std::size_t n) { setString(x, DataType::ByteString, d, n); };
        c.byte_string_start = [](void* x) { setSimple(x, DataType::ByteString, true); };
        c.string
            = [](void* x, cbor_data d, std::size_t n) { setString(x, DataType::TextString, d, n); };
        c.string_start = [](void* x) { setSimple(x, DataType::TextString, true); };
        c.array_start = [](void* x, std::size_t n) { setInteger(x, DataType::Array, n); };
        c.indef_array_start = [](void* x) { setSimple(x, DataType::Array, true); };
        // The count is of key and value pairs, so a map of 2 is followed by four items.
        c.map_start = [](void* x, std::size_t n) { setInteger(x, DataType::Map, n); };
        c.indef_map_start = [](void* x) { setSimple(x, DataType::Map, true); };
        c.tag = [](void* x, std::uint64_t v) { setInteger(x, DataType::Tag, v); };
        // Only the type of a float is kept; its value is dropped.
        c.float2 = [](void* x, float) { setSimple(x, DataType::Float); };
        c.float4 = [](void* x, float) { setSimple(x, DataType::Float); };
        c.float8 = [](void* x, double) { setSimple(x, DataType::Float); };
        c.undefined = [](void* x) { setSimple(x, DataType::Undefined); };
        c.null = [](void* x) { setSimple(x, DataType::Null); };
        c.boolean = [](void* x, bool v) {
            setSimple(x, DataType::Boolean);
            headOf(x).boolean = v;
        };
        c.indef_break = [](void* x) { setSimple(x, DataType::Break); };
        return c;
    }();
    return instance;
}

// Each call starts from a fresh Head and decodes again from the current position, so peeking twice
// gives the same result. Anything incomplete or malformed throws.
Head peekHead(const Decoder& decoder)
{
    const io::MemoryInputStream& stream = decoder.stream();
    Head head;
    const auto result = cbor_stream_decode(reinterpret_cast<cbor_data>(stream.rawReadPosition()),
        stream.remaining(), &callbacks(), &head);
    switch (result.status) {
    case CBOR_DECODER_FINISHED:
        break;
    case CBOR_DECODER_NEDATA:
        // Does not fall through to the next case, because this call always throws.
        decoder.throwCorruptDataError("truncated CBOR item");
    default:
        decoder.throwCorruptDataError("malformed CBOR item");
    }
    head.size = result.read;
    if (head.data != nullptr) {
        // libcbor's own bound check can wrap around for lengths near 2^64; check again.
        const std::byte* start = stream.rawReadPosition();
        // The length is compared with the bytes left after data, so no addition can overflow. The
        // last condition ties the two results together: for 63 'a' 'b' 'c', data is start + 1,
        // length 3 and size 4, and both ends meet. Otherwise advancing by size would not land on
        // the next item.
        if (head.data < start
            || head.length > static_cast<std::size_t>(stream.rawReadEnd() - head.data)
            || head.data + head.length != start + head.size) {
            decoder.throwCorruptDataError("truncated CBOR item");
        }
    }
    return head;
}

// Advances only once the type fits, so a mismatch leaves the stream at the item. The returned data
// pointer stays valid, as the stream merely moves a position over bytes it does not own.
Head takeHead(const Decoder& decoder, DataType expected, std::string_view expectedName)
{
    Head head = peekHead(decoder);
    if (head.type != expected) {
        decoder.throwCorruptDataError(vformat("unexpected CBOR item (expected {})", expectedName));
    }
    decoder.stream().advance(head.size);
    return head;
}

} // namespace

// Lets a caller choose the read method, or notice a break, before anything is consumed.
DataType Decoder::dataType() const
{
    return peekHead(*this).type;
}

void Decoder::throwCorruptDataError(std::string_view what) const
{
    cbor::throwCorruptDataError(vformat("{} in {}", what, stream_->streamDescription()));
}

std::uint64_t Decoder::readUnsigned(std::uint64_t max)
{
    const Head head = takeHead(*this, DataType::UnsignedInteger, "an unsigned integer");
    if (head.argument > max) {
        throwCorruptDataError("CBOR integer out of range");
    }
    return head.argument;
}

// Uses peekHead because two types are acceptable here. The limit applies to the argument, not the
// value: maxArgument 127 admits -128 to 127.
Decoder::Integer Decoder::readInteger(std::uint64_t maxArgument)
{
    const Head head = peekHead(*this);
    if (head.type != DataType::UnsignedInteger && head.type != DataType::NegativeInteger) {
        throwCorruptDataError("unexpected CBOR item (expected an integer)");
    }
    if (head.argument > maxArgument) {
        throwCorruptDataError("CBOR integer out of range");
    }
    stream_->advance(head.size);
    return {head.type == DataType::NegativeInteger, head.argument};
}

void Decoder::read(NullTag)
{
    takeHead(*this, DataType::Null, "null");
}

bool Decoder::readBoolean()
{
    return takeHead(*this, DataType::Boolean, "a boolean").boolean;
}

// Reads a string whole or in chunks; maxLength bounds the joined length. Both callers pass an
// empty out, which the limit check relies on.
template <class Out> void Decoder::readString(DataType type, std::size_t maxLength, Out& out)
{
    const std::string_view name = type == DataType::TextString ? "a text string" : "a byte string";
    const Head head = takeHead(*this, type, name);
    const auto append = [&](const Head& chunk) {
        // out never exceeds maxLength, so the subtraction cannot wrap, while adding the lengths
        // could. With a limit of 10 and 8 held, a chunk of 3 is refused before it is copied.
        if (chunk.length > maxLength - out.size()) {
            throwCorruptDataError("CBOR string exceeds its length limit");
        }
        const auto* bytes = reinterpret_cast<const typename Out::value_type*>(chunk.data);
        out.insert(out.end(), bytes, bytes + chunk.length);
    };
    if (!head.indefinite) {
        append(head);
        return;
    }
    // Chunks follow until a break: 5F 41 01 42 02 03 FF gives the bytes 01 02 03. If the input
    // ends without the break, peekHead throws, so the loop always ends.
    for (;;) {
        const Head chunk = peekHead(*this);
        if (chunk.type == DataType::Break) {
            stream_->advance(chunk.size);
            return;
        }
        // Chunks must have the string's own type and a definite length; chunked strings do not
        // nest.
        if (chunk.type != type || chunk.indefinite) {
            throwCorruptDataError("malformed chunk of CBOR string of indefinite length");
        }
        // A character may not straddle two chunks of a text string (RFC 8949, 3.2.3): joined,
        // the chunks could hide a sequence that no single chunk holds.
        if (type == DataType::TextString
            && !utf8::isValid(
                std::string_view(reinterpret_cast<const char*>(chunk.data), chunk.length))) {
            throwCorruptDataError("chunk of CBOR text string is not valid UTF-8");
        }
        append(chunk);
        stream_->advance(chunk.size);
    }
}

std::string Decoder::readStringValue(std::size_t maxLength)
{
    std::string text;
    readString(DataType::TextString, maxLength, text);
    return text;
}

std::vector<std::byte> Decoder::readByteString(std::size_t maxLength)
{
    std::vector<std::byte> bytes;
    readString(DataType::ByteString, maxLength, bytes);
    return bytes;
}

Array Decoder::readArray()
{
    const Head head = takeHead(*this, DataType::Array, "an array");
    // An array without a size tells the caller to read elements until a break and then call
    // readBreak.
    if (head.indefinite) {
        return Array {};
    }
    // Every element takes at least one byte, so a count above the remaining bytes cannot be met. A
    // claimed count of 1000 with 20 bytes left fails here, before a caller can reserve room for
    // it.
    if (head.argument > stream_->remaining()) {
        throwCorruptDataError("truncated CBOR array");
    }
    return Array {head.argument};
}

// Consumes only the tag; the item it applies to is the next one in the stream.
std::uint64_t Decoder::readTag()
{
    return takeHead(*this, DataType::Tag, "a tag").argument;
}

// Closes an indefinite array or map. The break of a chunked string is consumed by readString.
void Decoder::readBreak()
{
    takeHead(*this, DataType::Break, "a break");
}

namespace {

// Takes one of libcbor's encoders and its arguments; the encoder appends nothing itself but fills
// the buffer and returns the bytes used, or 0 on failure.
template <class Encode, class... Args>
void writeHead(io::OutputStream<std::byte>& stream, Encode encode, Args... args)
{
    // The longest head is an initial byte and an argument of eight bytes. Shorter ones use less:
    // 500 becomes 19 01 F4.
    unsigned char buffer[9];
    const std::size_t size = encode(args..., buffer, sizeof buffer);
    if (size == 0) {
        throw std::logic_error("internal error: failed to encode a CBOR head");
    }
    stream.write(reinterpret_cast<const std::byte*>(buffer), size);
}

} // namespace

void Encoder::writeUnsigned(std::uint64_t value)
{
    writeHead(*stream_, cbor_encode_uint, value);
}

// Takes the argument, not the value: pass 4 to write -5.
void Encoder::writeNegative(std::uint64_t encoded)
{
    writeHead(*stream_, cbor_encode_negint, encoded);
}

void Encoder::write(NullTag)
{
    writeHead(*stream_, cbor_encode_null);
}

void Encoder::writeBoolean(bool value)
{
    writeHead(*stream_, cbor_encode_bool, value);
}

void Encoder::writeStringValue(std::string_view text)
{
    // Writes only the head, with the length in bytes rather than characters, so exactly that many
    // bytes must follow.
    writeHead(*stream_, cbor_encode_string_start, text.size());
    stream_->write(reinterpret_cast<const std::byte*>(text.data()), text.size());
}

void Encoder::writeByteString(std::span<const std::byte> bytes)
{
    writeHead(*stream_, cbor_encode_bytestring_start, bytes.size());
    stream_->write(bytes.data(), bytes.size());
}

// The caller must then write exactly size elements or, without a size, finish with writeBreak.
void Encoder::write(Array array)
{
    if (array.size) {
        // The cast loses nothing, as the assertion at the top requires size_t to have 64 bits.
        writeHead(*stream_, cbor_encode_array_start, static_cast<std::size_t>(*array.size));
    } else {
        writeHead(*stream_, cbor_encode_indef_array_start);
    }
}

void Encoder::writeBreak()
{
    writeHead(*stream_, cbor_encode_break);
}

// The tag applies to whatever item is written next.
void Encoder::writeTag(std::uint64_t tag)
{
    writeHead(*stream_, cbor_encode_tag, tag);
}

} // namespace vardune::cbor
