#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The few messages the load generator speaks, encoded and decoded by hand. The generator
// shares no code with the server on purpose: a fault in the server's codec must not be
// mirrored here and go unnoticed.
namespace vardune::bench {

using ClientUuid = std::array<std::uint8_t, 16>;

// Thrown for any byte sequence the generator cannot make sense of; it ends that connection.
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t handshakeCommand = 0;
inline constexpr std::int64_t heartbeatCommand = 4;
inline constexpr std::int64_t serverInfoCommand = 5;
inline constexpr std::int64_t pingCommand = 6;

inline constexpr std::int64_t requestType = 0;
inline constexpr std::int64_t responseType = 1;
inline constexpr std::int64_t notificationType = 2;

// Each returns a whole frame (magic byte, length head, payload), ready for the TLS layer.
std::string handshakeRequestFrame(std::uint64_t id, std::string_view name, const ClientUuid& uuid);
std::string serverInfoRequestFrame(std::uint64_t id);
std::string pingResponseFrame(std::uint64_t id);
std::string heartbeatFrame();

struct MessageHeader {
    std::int64_t command = 0;
    std::int64_t type = 0;
    std::optional<std::uint64_t> id;
    std::string_view body;
};

MessageHeader decodeMessageHeader(std::string_view payload);

// The number of entries of the array of text strings that a server-information response holds.
std::size_t countServerInfoNames(std::string_view body);

// Cuts frames out of the decrypted byte stream. `next` returns the payload of the first complete
// frame and drops it from the buffer; the view is valid until the next call of `append` or `next`.
class FrameReader {
public:
    void append(const char* data, std::size_t size) { buffer_.append(data, size); }
    std::optional<std::string_view> next();

private:
    std::string buffer_;
    std::size_t consumed_ = 0;
};

// The peer broker speaks a different protocol over the same TLS; only its keep-alive subset.
namespace mqtt {

std::string connectPacket(std::string_view clientId, std::uint16_t keepAliveSeconds);
std::string pingRequestPacket();

inline constexpr std::uint8_t connAckType = 2;
inline constexpr std::uint8_t pingResponseType = 13;

struct Packet {
    std::uint8_t type = 0;
    std::string_view body;
};

class PacketReader {
public:
    void append(const char* data, std::size_t size) { buffer_.append(data, size); }
    std::optional<Packet> next();

private:
    std::string buffer_;
    std::size_t consumed_ = 0;
};

} // namespace mqtt

// The second peer's text protocol: lines ending in CRLF; only its greeting and keep-alive.
namespace nats {

// CONNECT with the client's name, then a PING whose PONG tells that the server took it.
std::string connectLines(std::string_view name);
inline constexpr std::string_view pingLine = "PING\r\n";
inline constexpr std::string_view pongLine = "PONG\r\n";

class LineReader {
public:
    void append(const char* data, std::size_t size) { buffer_.append(data, size); }
    // The next complete line without its CRLF. Throws WireError past 64 KiB without one.
    std::optional<std::string_view> next();

private:
    std::string buffer_;
    std::size_t consumed_ = 0;
};

} // namespace nats

} // namespace vardune::bench
