// Decodes arbitrary bytes as the first packet of a connection: the envelope, then the
// handshake request. Only the corrupt-data error and the handshake's own refusals may come
// out, and an accepted name must be within the bound and well-formed.
#include "messaging/message_dispatcher.h"
#include "server/handshake_request.h"
#include "utils/base/errors.h"
#include "utils/codec/utf8.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

using namespace vardune;

namespace {

bool isHandshakeRefusal(std::string_view text)
{
    return text == "the received handshake request has no command id"
        || text == "received an unexpected command instead of the handshake request"
        || text == "unsupported protocol version";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::byte> packet(reinterpret_cast<const std::byte*>(data), size);
    try {
        const auto header = messaging::decodeMessageHeader(packet);
        if (header.body.data() < packet.data()
            || header.body.data() + header.body.size() != packet.data() + packet.size()) {
            __builtin_trap();
        }
        const auto request = server::decodeHandshakeRequest(header);
        if (request.requestId != *header.id
            || request.clientName.size() > server::maxClientNameLength
            || !utf8::isValid(request.clientName)) {
            __builtin_trap();
        }
    } catch (const CorruptDataError&) {
    } catch (const std::runtime_error& error) {
        if (!isHandshakeRefusal(error.what())) {
            throw;
        }
    }
    return 0;
}
