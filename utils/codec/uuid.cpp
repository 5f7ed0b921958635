#include "utils/codec/uuid.h"

#include "utils/codec/cbor.h"

#include <cstring>

namespace vardune::core {

std::size_t Uuid::hash() const noexcept
{
    // The bytes of a client UUID are random enough that folding the two halves spreads well.
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, bytes_.data(), sizeof low);
    std::memcpy(&high, bytes_.data() + sizeof low, sizeof high);
    return static_cast<std::size_t>(low ^ (high * 0x9E3779B97F4A7C15ULL));
}

std::string Uuid::toString() const
{
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes_[i] >> 4];
        text += digits[bytes_[i] & 0xF];
    }
    return text;
}

void Uuid::encode(cbor::Encoder& encoder) const
{
    encoder.writeByteString(std::as_bytes(std::span(bytes_)));
}

Uuid Uuid::decode(cbor::Decoder& decoder)
{
    const std::vector<std::byte> bytes = decoder.readByteString(Bytes().size());
    if (bytes.size() != Bytes().size()) {
        decoder.throwCorruptDataError("UUID of other than 16 bytes");
    }
    Bytes value;
    std::memcpy(value.data(), bytes.data(), value.size());
    return Uuid(value);
}

} // namespace vardune::core
