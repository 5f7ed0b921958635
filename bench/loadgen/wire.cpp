/*
 * Builds and parses messages for three protocols by hand: CBOR payloads in frames with a magic
 * byte, MQTT packets and NATS text lines. On the way out, a payload is put together from CBOR
 * heads and then wrapped by frame. On the way in, a reader collects appended bytes and yields one
 * complete unit per call, or nullopt until more bytes arrive, and a CBOR payload then goes to the
 * decode functions. The readers return views into their own buffers, so a result must be used
 * before the next append or next. Malformed input throws WireError.
 */
#include "bench/loadgen/wire.h"

namespace vardune::bench {

namespace {

constexpr char packetMagic = 0x56;
constexpr std::uint8_t majorUnsigned = 0;
constexpr std::uint8_t majorNegative = 1;
constexpr std::uint8_t majorText = 3;
constexpr std::uint8_t majorArray = 4;
constexpr std::uint8_t majorBytes = 2;
constexpr std::uint8_t majorTag = 6;
constexpr std::uint8_t cborNull = 0xF6;
constexpr std::uint64_t uuidTag = 37;

// Writes a CBOR head in its shortest form: the major type in the top three bits, then the value
// itself if below 24, or a code for how many value bytes follow. For example, major 0 with value
// 300 does not fit one byte, so info is 25 and the output is 0x19 0x01 0x2C.
void appendHead(std::string& out, std::uint8_t major, std::uint64_t value)
{
    const auto initial = static_cast<char>(major << 5);
    if (value < 24) {
        out.push_back(static_cast<char>(initial | static_cast<char>(value)));
        return;
    }
    int bytes = 8;
    char info = 27;
    if (value <= 0xFF) {
        bytes = 1;
        info = 24;
    } else if (value <= 0xFFFF) {
        bytes = 2;
        info = 25;
    } else if (value <= 0xFFFF'FFFF) {
        bytes = 4;
        info = 26;
    }
    out.push_back(static_cast<char>(initial | info));
    // The highest byte goes first, as CBOR requires network byte order.
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::string frame(const std::string& payload)
{
    std::string out;
    // Ten is the largest overhead: the magic byte, the initial head byte and up to eight length
    // bytes.
    out.reserve(payload.size() + 10);
    out.push_back(packetMagic);
    appendHead(out, majorUnsigned, payload.size());
    out += payload;
    return out;
}

// The fields follow each other without an enclosing array, so callers append the body directly
// behind them. A missing id is written as CBOR null and not left out, which keeps the position of
// the body fixed for the decoder.
void appendEnvelope(
    std::string& out, std::int64_t command, std::int64_t type, std::optional<std::uint64_t> id)
{
    appendHead(out, majorUnsigned, static_cast<std::uint64_t>(command));
    appendHead(out, majorUnsigned, static_cast<std::uint64_t>(type));
    if (id) {
        appendHead(out, majorUnsigned, *id);
    } else {
        out.push_back(static_cast<char>(cborNull));
    }
}

// Reads CBOR item heads from a byte range; only what the server sends is understood.
class Cursor {
public:
    explicit Cursor(std::string_view data)
        : data_(data)
    {
    }

    std::uint8_t peek() const
    {
        need(1);
        return static_cast<std::uint8_t>(data_[pos_]);
    }

    // Returns major type and argument; indefinite lengths are not used by the server.
    std::pair<std::uint8_t, std::uint64_t> head()
    {
        const std::uint8_t initial = peek();
        ++pos_;
        const std::uint8_t major = initial >> 5;
        const std::uint8_t info = initial & 0x1F;
        // Values below 24 sit in the initial byte itself, so nothing more is read.
        if (info < 24) {
            return {major, info};
        }
        if (info > 27) {
            throw WireError("unsupported CBOR item head");
        }
        // Info 24, 25, 26 and 27 stand for 1, 2, 4 and 8 argument bytes; 26 gives 1 << 2 = 4.
        const std::size_t bytes = std::size_t {1} << (info - 24);
        need(bytes);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            value = (value << 8) | static_cast<std::uint8_t>(data_[pos_ + i]);
        }
        pos_ += bytes;
        return {major, value};
    }

    std::int64_t integer()
    {
        const auto [major, value] = head();
        if (major == majorUnsigned && value <= INT64_MAX) {
            return static_cast<std::int64_t>(value);
        }
        // CBOR stores a negative number n as -1 - n, so the byte 0x20 (argument 0) is -1. The
        // bound keeps the cast in range, and the largest argument accepted gives exactly
        // INT64_MIN.
        if (major == majorNegative && value <= INT64_MAX) {
            return -1 - static_cast<std::int64_t>(value);
        }
        throw WireError("expected an integer");
    }

    void skip(std::size_t bytes)
    {
        need(bytes);
        pos_ += bytes;
    }

    std::string_view rest() const { return data_.substr(pos_); }

private:
    void need(std::size_t bytes) const
    {
        // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + bytes could
        // for a huge length taken from the input.
        if (data_.size() - pos_ < bytes) {
            throw WireError("truncated CBOR item");
        }
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

} // namespace

std::string handshakeRequestFrame(std::uint64_t id, std::string_view name, const ClientUuid& uuid)
{
    std::string payload;
    appendEnvelope(payload, handshakeCommand, requestType, id);
    appendHead(payload, majorUnsigned, 0); // protocol version
    appendHead(payload, majorUnsigned, 0);
    appendHead(payload, majorText, name.size());
    payload += name;
    // The tag must come directly before the byte string it marks as a UUID.
    appendHead(payload, majorTag, uuidTag);
    appendHead(payload, majorBytes, uuid.size());
    payload.append(reinterpret_cast<const char*>(uuid.data()), uuid.size());
    return frame(payload);
}

std::string serverInfoRequestFrame(std::uint64_t id)
{
    std::string payload;
    appendEnvelope(payload, serverInfoCommand, requestType, id);
    return frame(payload);
}

std::string pingResponseFrame(std::uint64_t id)
{
    std::string payload;
    appendEnvelope(payload, pingCommand, responseType, id);
    return frame(payload);
}

std::string heartbeatFrame()
{
    std::string payload;
    appendEnvelope(payload, heartbeatCommand, notificationType, std::nullopt);
    return frame(payload);
}

// The body is a view into the payload, so it lives no longer than the buffer behind that payload.
MessageHeader decodeMessageHeader(std::string_view payload)
{
    Cursor cursor(payload);
    MessageHeader header;
    header.command = cursor.integer();
    header.type = cursor.integer();
    // Null has to be recognised before head() is used: head() would return it as major type 7,
    // which the check below rejects.
    if (cursor.peek() == cborNull) {
        cursor.skip(1);
    } else {
        const auto [major, value] = cursor.head();
        if (major != majorUnsigned) {
            throw WireError("message id is neither null nor an unsigned integer");
        }
        header.id = value;
    }
    header.body = cursor.rest();
    return header;
}

// Walks over every string instead of trusting the count in the head, so an array cut short throws
// and is not counted as complete.
std::size_t countServerInfoNames(std::string_view body)
{
    Cursor cursor(body);
    const auto [major, count] = cursor.head();
    if (major != majorArray) {
        throw WireError("server information is not an array");
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto [itemMajor, length] = cursor.head();
        if (itemMajor != majorText) {
            throw WireError("server information holds an item that is not a text string");
        }
        cursor.skip(length);
    }
    return count;
}

std::optional<std::string_view> FrameReader::next()
{
    // The frame returned last time is erased only now, because the caller's view pointed into the
    // buffer until this call.
    if (consumed_ > 0) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    // The magic byte and the first length byte are needed before anything can be judged.
    if (buffer_.size() < 2) {
        return std::nullopt;
    }
    if (buffer_[0] != packetMagic) {
        throw WireError("frame without magic byte");
    }
    const auto initial = static_cast<std::uint8_t>(buffer_[1]);
    if ((initial >> 5) != majorUnsigned || (initial & 0x1F) > 27) {
        throw WireError("frame with a malformed length head");
    }
    const std::uint8_t info = initial & 0x1F;
    // Magic byte, initial byte and the length bytes that follow: info 25 gives 2 + 2 = 4, while a
    // length below 24 needs just 2.
    const std::size_t headSize = info < 24 ? 2 : 2 + (std::size_t {1} << (info - 24));
    if (buffer_.size() < headSize) {
        return std::nullopt;
    }
    // The whole head is known to be present here, so this read cannot fail as truncated.
    const auto [major, length] = Cursor(std::string_view(buffer_).substr(1)).head();
    (void)major;
    // Comparing with the bytes left after the head avoids adding headSize to a length the peer
    // chose.
    if (length == 0 || length > buffer_.size() - headSize) {
        if (length == 0) {
            throw WireError("empty frame");
        }
        return std::nullopt;
    }
    consumed_ = headSize + length;
    return std::string_view(buffer_).substr(headSize, length);
}

namespace mqtt {

namespace {

// Writes seven bits per byte, lowest group first, with the top bit set while more follow. 321 is 2
// * 128 + 65, so it becomes 0xC1 0x02. The do loop makes a length of 0 still produce one byte.
void appendRemainingLength(std::string& out, std::size_t length)
{
    do {
        auto digit = static_cast<std::uint8_t>(length % 128);
        length /= 128;
        if (length > 0) {
            digit |= 0x80;
        }
        out.push_back(static_cast<char>(digit));
    } while (length > 0);
}

// The prefix is 16 bits, high byte first, so the text must not be longer than 65535 bytes.
void appendString(std::string& out, std::string_view text)
{
    out.push_back(static_cast<char>(text.size() >> 8));
    out.push_back(static_cast<char>(text.size() & 0xFF));
    out += text;
}

} // namespace

std::string connectPacket(std::string_view clientId, std::uint16_t keepAliveSeconds)
{
    // Built first because its size has to be written in front of it.
    std::string variable;
    appendString(variable, "MQTT");
    variable.push_back(4); // protocol level 3.1.1
    variable.push_back(0x02); // clean session
    variable.push_back(static_cast<char>(keepAliveSeconds >> 8));
    variable.push_back(static_cast<char>(keepAliveSeconds & 0xFF));
    appendString(variable, clientId);
    std::string out(1, static_cast<char>(0x10));
    appendRemainingLength(out, variable.size());
    return out + variable;
}

std::string pingRequestPacket()
{
    // The explicit size keeps the second byte, which is zero and would otherwise end the string.
    return std::string("\xC0\x00", 2);
}

std::optional<Packet> PacketReader::next()
{
    if (consumed_ > 0) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    std::size_t length = 0;
    std::size_t pos = 1;
    for (int shift = 0;; shift += 7, ++pos) {
        if (pos >= buffer_.size()) {
            return std::nullopt;
        }
        // Shifts 0, 7, 14 and 21 allow four length bytes, the most MQTT permits; asking for a
        // fifth is an error.
        if (shift > 21) {
            throw WireError("malformed remaining length");
        }
        const auto digit = static_cast<std::uint8_t>(buffer_[pos]);
        length |= static_cast<std::size_t>(digit & 0x7F) << shift;
        if ((digit & 0x80) == 0) {
            ++pos;
            break;
        }
    }
    if (buffer_.size() - pos < length) {
        return std::nullopt;
    }
    consumed_ = pos + length;
    // The upper four bits of the first byte are the packet type; the flags below them are dropped.
    return Packet {static_cast<std::uint8_t>(static_cast<std::uint8_t>(buffer_[0]) >> 4),
        std::string_view(buffer_).substr(pos, length)};
}

} // namespace mqtt

namespace nats {

std::string connectLines(std::string_view name)
{
    // Names are the generator's own (letters, digits, dashes): no JSON escaping needed.
    return "CONNECT {\"name\":\"" + std::string(name)
        + "\",\"verbose\":false,\"pedantic\":false,\"tls_required\":true}\r\n"
        + std::string(pingLine);
}

// Unlike the other readers, this one erases used lines only when no complete line is left, so a
// burst of short lines is not moved once per line.
std::optional<std::string_view> LineReader::next()
{
    const std::size_t end = buffer_.find("\r\n", consumed_);
    if (end == std::string::npos) {
        // The limit applies to the unfinished rest, since lines already returned still sit in
        // front of consumed_.
        if (buffer_.size() - consumed_ > 65536) {
            throw WireError("a line longer than 64 KiB");
        }
        buffer_.erase(0, consumed_);
        consumed_ = 0;
        return std::nullopt;
    }
    const std::string_view line(buffer_.data() + consumed_, end - consumed_);
    consumed_ = end + 2;
    return line;
}

} // namespace nats

} // namespace vardune::bench
