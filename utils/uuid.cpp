#include "utils/uuid.h"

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

} // namespace vardune::core
