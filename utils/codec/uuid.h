#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vardune::cbor {
class Encoder;
class Decoder;
} // namespace vardune::cbor

namespace vardune::core {

// A 16-byte identifier; the default value is the null UUID.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() noexcept = default;
    constexpr explicit Uuid(const Bytes& bytes) noexcept
        : bytes_(bytes)
    {
    }

    constexpr const Bytes& bytes() const noexcept { return bytes_; }
    constexpr bool isNull() const noexcept { return *this == Uuid(); }
    std::size_t hash() const noexcept;
    // The canonical form, lower case: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
    std::string toString() const;

    // The UUID item that follows tag 37: a byte string of exactly 16 bytes. Writing and
    // checking the tag is the caller's part.
    void encode(cbor::Encoder& encoder) const;
    static Uuid decode(cbor::Decoder& decoder);

    friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;
    friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;

private:
    Bytes bytes_ {};
};

} // namespace vardune::core

template <> struct std::hash<vardune::core::Uuid> {
    std::size_t operator()(const vardune::core::Uuid& uuid) const noexcept { return uuid.hash(); }
};
