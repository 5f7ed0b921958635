#pragma once

#include <cstdint>

namespace vardune::server {

// Command ids of a client connection. The heartbeat notification (4) belongs to the
// message layer.
inline constexpr std::int32_t handshakeCommand = 0;
inline constexpr std::int32_t serverInfoCommand = 5;
inline constexpr std::int32_t pingCommand = 6;

} // namespace vardune::server
