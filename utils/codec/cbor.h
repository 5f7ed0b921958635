#pragma once

#include "utils/base/stream.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::cbor {

// The corrupt-data error (WithCorruptDataError of std::runtime_error) for malformed CBOR.
[[noreturn]] void throwCorruptDataError();
[[noreturn]] void throwCorruptDataError(const std::string& detail);

// The kind of the next item, as far as its initial byte tells.
enum class DataType {
    UnsignedInteger,
    NegativeInteger,
    ByteString,
    TextString,
    Array,
    Map,
    Tag,
    Boolean,
    Null,
    Undefined,
    Float,
    Break,
};

// The null item.
struct NullTag { };

// An array head: a definite count, or none for an array of indefinite length (ended by
// a break).
struct Array {
    std::optional<std::uint64_t> size;
};

// Writes RFC 8949 items to a stream, every head in its shortest form. The stream must
// outlive the encoder.
class Encoder {
public:
    explicit Encoder(io::OutputStream<std::byte>& stream) noexcept
        : stream_(&stream)
    {
    }

    io::OutputStream<std::byte>& stream() const noexcept { return *stream_; }

    template <std::unsigned_integral T> void writeUnsignedIntegral(T value)
    {
        writeUnsigned(static_cast<std::uint64_t>(value));
    }

    template <std::signed_integral T> void writeSignedIntegral(T value)
    {
        if (value >= 0) {
            writeUnsigned(static_cast<std::uint64_t>(value));
        } else {
            // -1 - value, computed without overflow for the most negative value.
            writeNegative(static_cast<std::uint64_t>(-(value + 1)));
        }
    }

    void write(NullTag);
    void writeBoolean(bool value);
    void writeStringValue(std::string_view text);
    void writeByteString(std::span<const std::byte> bytes);
    void write(Array array);
    void writeBreak();
    void writeTag(std::uint64_t tag);

private:
    void writeUnsigned(std::uint64_t value);
    void writeNegative(std::uint64_t encoded);

    io::OutputStream<std::byte>* stream_;
};

// Reads RFC 8949 items from memory, accepting every well-formed form of a head (also
// longer forms than needed, and strings of indefinite length). Malformed, truncated or
// unexpected items throw the corrupt-data error; nothing is allocated for a string before
// its announced length has been checked against the bytes that remain. The stream must
// outlive the decoder.
class Decoder {
public:
    explicit Decoder(io::MemoryInputStream& stream) noexcept
        : stream_(&stream)
    {
    }

    io::MemoryInputStream& stream() const noexcept { return *stream_; }

    // The type of the next item; consumes nothing.
    DataType dataType() const;

    template <std::unsigned_integral T> T readUnsignedIntegral()
    {
        return static_cast<T>(readUnsigned(std::numeric_limits<T>::max()));
    }

    template <std::signed_integral T> T readSignedIntegral()
    {
        const auto [negative, argument]
            = readInteger(static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
        // A negative item stands for -1 - argument; argument <= max(T) keeps it >= min(T).
        return negative ? static_cast<T>(-static_cast<T>(argument) - 1) : static_cast<T>(argument);
    }

    void read(NullTag);
    bool readBoolean();
    // A text string of at most maxLength bytes. A definite-length one is taken as it is (not
    // validated); each chunk of an indefinite-length one must be valid UTF-8 on its own,
    // since a character split between chunks is malformed CBOR (the corrupt-data error).
    std::string readStringValue(std::size_t maxLength = std::numeric_limits<std::size_t>::max());
    std::vector<std::byte> readByteString(
        std::size_t maxLength = std::numeric_limits<std::size_t>::max());
    // A definite count is refused when it exceeds the bytes that remain, since every item
    // takes at least one.
    Array readArray();
    std::uint64_t readTag();
    void readBreak();

    [[noreturn]] void throwCorruptDataError(std::string_view what) const;

private:
    struct Integer {
        bool negative;
        std::uint64_t argument;
    };

    std::uint64_t readUnsigned(std::uint64_t max);
    Integer readInteger(std::uint64_t maxArgument);
    template <class Out> void readString(DataType type, std::size_t maxLength, Out& out);

    io::MemoryInputStream* stream_;
};

} // namespace vardune::cbor
