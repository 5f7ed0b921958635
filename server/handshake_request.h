#pragma once

#include "messaging/message_dispatcher.h"
#include "utils/codec/uuid.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vardune::server {

// The longest client name a handshake may carry, in bytes of UTF-8. It keeps the
// server-information answer for every client the server can hold within one packet.
inline constexpr std::size_t maxClientNameLength = 255;

// What the first message of a connection tells about its client.
struct HandshakeRequest {
    std::uint64_t requestId = 0;
    std::string clientName; // valid UTF-8, at most maxClientNameLength bytes
    core::Uuid clientUuid;
};

// Decodes the handshake request from the envelope of a connection's first packet; the body
// is read in place. Throws std::runtime_error for a message without id, of another command
// or of another protocol version, and the corrupt-data error for a malformed body: an item
// of the wrong type or truncated, a client name that is longer than maxClientNameLength
// (refused from its head, before it is copied) or not valid UTF-8, a UUID without tag 37.
HandshakeRequest decodeHandshakeRequest(const messaging::MessageHeader& header);

} // namespace vardune::server
