#include "server/handshake_request.h"

#include "server/commands.h"
#include "utils/base/errors.h"
#include "utils/base/stream.h"
#include "utils/codec/cbor.h"
#include "utils/codec/utf8.h"

#include <stdexcept>

namespace vardune::server {
namespace {

constexpr std::uint64_t protocolVersion = 0;
constexpr std::uint64_t uuidTag = 37;

} // namespace

HandshakeRequest decodeHandshakeRequest(const messaging::MessageHeader& header)
{
    if (!header.id)
        throw std::runtime_error("the received handshake request has no command id");
    if (header.commandId != handshakeCommand)
        throw std::runtime_error("received an unexpected command instead of the handshake request");

    io::MemoryInputStream stream(header.body);
    cbor::Decoder decoder(stream);
    const auto version = decoder.readUnsignedIntegral<std::uint64_t>();
    decoder.readUnsignedIntegral<std::uint64_t>();
    if (version != protocolVersion)
        throw std::runtime_error("unsupported protocol version");

    HandshakeRequest request;
    request.requestId = *header.id;
    // The name reaches every client that asks for server information: one that a strict
    // decoder would refuse, or too long to list, must not get that far.
    request.clientName = decoder.readStringValue(maxClientNameLength);
    if (!utf8::isValid(request.clientName))
        throwCorruptDataError("the client name is not valid UTF-8");
    if (decoder.readTag() != uuidTag)
        throwCorruptDataError("the client UUID is not tagged as a UUID");
    request.clientUuid = core::Uuid::decode(decoder);
    return request;
}

} // namespace vardune::server
