#include "client/client.h"

#include "client/tcp_connect.h"
#include "client/tls_client_context.h"
#include "net/tls_socket.h"
#include "utils/base/errors.h"
#include "utils/base/format.h"
#include "utils/codec/cbor.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

namespace vardune::client {
namespace {

constexpr std::int32_t handshakeCommand = 0;
constexpr std::int32_t serverInfoCommand = 5;
constexpr std::int32_t pingCommand = 6;
constexpr std::uint64_t uuidTag = 37;

// Decodes one response into a result it shares with the waiting call, so that a handler
// that outlives a failed call (it stays registered until the connection ends) never
// writes into that call's frame.
template <class T> class ResultHandler : public messaging::InternalResponseHandler {
public:
    using Result = std::shared_ptr<std::optional<T>>;
    using Parse = T (*)(cbor::Decoder&);

    ResultHandler(chrono::Ticks timeout, Parse parse, Result result)
        : InternalResponseHandler(timeout)
        , parse_(parse)
        , result_(std::move(result))
    {
    }

    void handleResponse(std::span<const std::byte> body) override
    {
        io::MemoryInputStream stream(body);
        cbor::Decoder decoder(stream);
        *result_ = parse_(decoder);
    }
    // Nothing to release: the shared result just stays empty.
    void abandon() override { }

private:
    Parse parse_;
    Result result_;
};

// The answer starts with a status integer, and anything but 0 counts as a refusal. The true
// returned here only marks the result as filled.
bool parseHandshakeResponse(cbor::Decoder& decoder)
{
    if (decoder.readSignedIntegral<std::int64_t>() != 0)
        throw ProtocolError("the server refused the handshake");
    return true;
}

std::vector<std::string> parseServerInfo(cbor::Decoder& decoder)
{
    if (decoder.dataType() == cbor::DataType::Null)
        throw ServerInfoTooLargeError("the server has too many clients to list them in one answer");
    const auto array = decoder.readArray();
    if (!array.size)
        throwCorruptDataError("server information of indefinite length");
    std::vector<std::string> names;
    for (std::uint64_t i = 0; i < *array.size; ++i)
        names.push_back(decoder.readStringValue());
    return names;
}

core::Uuid uuidOption(const std::string& text)
{
    const auto uuid = parseUuid(text);
    if (!uuid)
        throw std::invalid_argument("invalid client UUID \"" + text + "\"");
    return *uuid;
}

chrono::Ticks toTicks(std::chrono::milliseconds timeout)
{
    return std::chrono::duration_cast<chrono::Ticks>(timeout);
}

} // namespace

Client::Client(const ClientOptions& options)
    : MessageDispatcher(chrono::now)
    , clientUuid_(options.clientUuid.empty() ? randomUuid() : uuidOption(options.clientUuid))
    , timeout_(options.timeout)
{
    const std::string serverName = options.serverName.empty() ? options.host : options.serverName;
    context_ = makeTlsClientContext(options.caFile, options.caPath);
    auto socket = connectTcp(options.host, options.port, options.timeout);
    channel_ = std::make_unique<messaging::PacketChannel>(
        connectTls(*context_, std::move(socket), serverName, options.timeout), chrono::now);

    auto request = startRequest(handshakeCommand);
    auto& encoder = request.encoder();
    encoder.writeUnsignedIntegral(std::uint64_t {0});
    encoder.writeUnsignedIntegral(std::uint64_t {0});
    encoder.writeStringValue(options.clientName);
    encoder.writeTag(uuidTag);
    clientUuid_.encode(encoder);

    auto answered = std::make_shared<std::optional<bool>>();
    sendMessage(std::move(request),
        std::make_unique<ResultHandler<bool>>(
            toTicks(timeout_), &parseHandshakeResponse, answered));
    restartTimers();
    driveUntil(
        [&] { return answered->has_value(); }, chrono::now() + toTicks(timeout_), "the handshake");
}

Client::~Client()
{
    abandonResponseHandlers();
    discardOutgoing();
}

std::vector<std::string> Client::serverInfo()
{
    auto names = std::make_shared<std::optional<std::vector<std::string>>>();
    sendMessage(startRequest(serverInfoCommand),
        std::make_unique<ResultHandler<std::vector<std::string>>>(
            toTicks(timeout_), &parseServerInfo, names));
    driveUntil([&] { return names->has_value(); }, chrono::now() + toTicks(timeout_),
        "the server information");
    // driveUntil returns normally only once the result is filled, so both dereferences are valid,
    // and moving spares a copy of the list.
    return std::move(**names);
}

void Client::serve()
{
    try {
        while (step(std::nullopt, [] { return false; })) { }
    } catch (const ProtocolError&) {
        throw;
    } catch (const ConnectionClosed&) {
        throw ConnectionClosedError("the server closed the connection");
    } catch (const std::exception& error) {
        throw ProtocolError(vformat("connection ended: {}", error.what()));
    }
    stopSignal_.reset();
}

template <class Done>
void Client::driveUntil(Done done, chrono::TimePoint deadline, const char* what)
{
    try {
        while (!done()) {
            if (chrono::now() >= deadline)
                throw ProtocolError(vformat("no answer to {} in time", what));
            if (!step(deadline, done))
                throw ProtocolError(vformat("stopped while waiting for {}", what));
        }
    } catch (const ProtocolError&) {
        throw;
    } catch (const ConnectionClosed&) {
        throw ConnectionClosedError(
            vformat("the server closed the connection while waiting for {}", what));
    } catch (const std::exception& error) {
        throw ProtocolError(
            vformat("connection ended while waiting for {}: {}", what, error.what()));
    }
}

bool Client::step(std::optional<chrono::TimePoint> deadline, const std::function<bool()>& done)
{
    receiveAndDispatch(*channel_);
    // Tested between receiving and waiting: once the awaited answer has been dispatched, pump
    // could otherwise block until the next timer although nothing more is needed.
    if (done())
        return true;
    sendNextQueued(*channel_);
    sendHeartbeatIfDue(*channel_);
    const auto [kind, time] = nextTimer(*channel_);
    // Waits no longer than the nearer of the two times, so neither a timer nor the caller's
    // deadline is overslept.
    const auto until = deadline ? std::min(*deadline, time) : time;
    const auto status = channel_->pump(stopSignal_, until);
    if (channel_->inputEnded())
        throw WithConnectionClosed<std::runtime_error>("connection is closed by the peer");
    if (status == messaging::ChannelStatus::Stopped)
        return false;
    // Comparing until with time tells which limit ran out. With a deadline in 2 s and a timer in
    // 10 s, the deadline ended the wait, so no timer error is raised; step returns true and
    // driveUntil reports the timeout on its next pass.
    if (status == messaging::ChannelStatus::TimedOut && until == time) {
        if (kind == messaging::TimerKind::HeartbeatReceive)
            throw ProtocolError("lost heartbeat with the server");
        if (kind == messaging::TimerKind::ResponseTimeout)
            throw ProtocolError("no response received from the server");
    }
    return true;
}

void Client::handleRequest(std::int32_t commandId, std::uint64_t requestId, cbor::Decoder&)
{
    if (commandId != pingCommand)
        throw ProtocolError(vformat("unexpected request {} from the server", commandId));
    // The response repeats the request's id, by which the server can match it, and has no body.
    sendMessage(startResponse(pingCommand, requestId));
}

void Client::handleNotification(std::int32_t commandId, cbor::Decoder&)
{
    // A heartbeat needs no action of its own here; any other notification ends the connection.
    if (commandId != heartbeatCommandId)
        throw ProtocolError(vformat("unexpected notification {} from the server", commandId));
}

core::Uuid randomUuid()
{
    std::random_device device;
    core::Uuid::Bytes bytes;
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(device());
    // Fixes the bits that mark a version 4 UUID: the high half of byte 6 becomes 4, and the top
    // two bits of byte 8 become 10. A random 0xFF turns into 0x4F and 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return core::Uuid(bytes);
}

std::string formatUuid(const core::Uuid& uuid)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < uuid.bytes().size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[uuid.bytes()[i] >> 4];
        text += digits[uuid.bytes()[i] & 0x0F];
    }
    return text;
}

std::optional<core::Uuid> parseUuid(std::string_view text)
{
    // With the length fixed at 36 and four places reserved for dashes, 32 digits remain, which
    // fill exactly 16 bytes.
    if (text.size() != 36)
        return std::nullopt;
    core::Uuid::Bytes bytes {};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int high = digit(text[i]);
        const int low = i + 1 < text.size() ? digit(text[i + 1]) : -1;
        if (high < 0 || low < 0 || i + 1 == 8 || i + 1 == 13 || i + 1 == 18 || i + 1 == 23)
            return std::nullopt;
        // Two digits form one byte: "3f" gives 3 * 16 + 15 = 63.
        bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return core::Uuid(bytes);
}

} // namespace vardune::client
