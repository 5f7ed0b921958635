#include "client/client.h"
#include "client/tcp_connect.h"
#include "client/tls_client_context.h"
#include "messaging/message_dispatcher.h"
#include "messaging/packet_reader.h"
#include "messaging/packet_writer.h"
#include "server/handshake_request.h"
#include "tests/support/running_server.h"
#include "utils/base/errors.h"
#include "utils/base/stream.h"
#include "utils/codec/cbor.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The byte examples of docs/protocol.md against the codec and against the running server:
// the document cannot drift from either.
namespace vardune::test {
namespace {

using Bytes = std::vector<std::byte>;
using namespace std::chrono_literals;

// Each ```hex block of the document by its name. A line's bytes end at its first double
// space, where its comment starts.
std::map<std::string, Bytes> documentExamples()
{
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/docs/protocol.md");
    EXPECT_TRUE(in) << "docs/protocol.md not found";
    std::map<std::string, Bytes> examples;
    std::string line;
    const std::string opening = "```hex ";
    while (std::getline(in, line)) {
        if (!line.starts_with(opening))
            continue;
        const std::string name = line.substr(opening.size());
        Bytes& bytes = examples[name];
        while (std::getline(in, line) && line != "```") {
            std::istringstream hex(line.substr(0, line.find("  ")));
            for (std::string token; hex >> token;) {
                EXPECT_TRUE(token.size() == 2 && std::isxdigit(token[0]) && std::isxdigit(token[1]))
                    << name << ": \"" << token << "\" is not a byte";
                bytes.push_back(static_cast<std::byte>(std::stoul(token, nullptr, 16)));
            }
        }
    }
    return examples;
}

const core::Uuid exampleUuid = *client::parseUuid("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");

// The frame the server's writer makes of the message.
Bytes frame(messaging::OutgoingMessage&& message)
{
    messaging::PacketWriter writer;
    writer.assignPacket(message.takeData());
    Bytes out;
    const messaging::TransferFunction transfer = [&](std::span<std::byte> window) {
        out.insert(out.end(), window.begin(), window.end());
        return window.size();
    };
    while (!writer.isIdle())
        writer.writeStep(transfer);
    return out;
}

// The payload the server's reader takes from the frame, fed to it a byte at a time.
Bytes unframe(const Bytes& bytes)
{
    messaging::PacketReader reader;
    std::size_t consumed = 0;
    const messaging::TransferFunction transfer = [&](std::span<std::byte> window) {
        if (consumed == bytes.size())
            return std::uint64_t {0};
        window[0] = bytes[consumed++];
        return std::uint64_t {1};
    };
    for (;;) {
        reader.readStep(transfer);
        if (auto packet = reader.takePacket()) {
            EXPECT_EQ(consumed, bytes.size()) << "bytes after the frame";
            return Bytes(packet->begin(), packet->end());
        }
        if (consumed == bytes.size()) {
            ADD_FAILURE() << "the frame is incomplete";
            return {};
        }
    }
}

messaging::OutgoingMessage handshakeRequest(std::uint64_t version)
{
    messaging::OutgoingMessage message(0, messaging::MessageType::Request, 0);
    auto& encoder = message.encoder();
    encoder.writeUnsignedIntegral(version);
    encoder.writeUnsignedIntegral(std::uint64_t {0});
    encoder.writeStringValue("corvane-client");
    encoder.writeTag(37);
    exampleUuid.encode(encoder);
    return message;
}

void expectEnvelope(const messaging::MessageHeader& header, std::int32_t command,
    messaging::MessageType type, std::optional<std::uint64_t> id)
{
    EXPECT_EQ(header.commandId, command);
    EXPECT_EQ(header.type, static_cast<std::int32_t>(type));
    EXPECT_EQ(header.id, id);
}

void bodyIsEmpty(const Bytes& payload)
{
    EXPECT_TRUE(messaging::decodeMessageHeader(payload).body.empty());
}

struct Example {
    const char* name;
    // The message as our encoder writes it.
    std::function<messaging::OutgoingMessage()> encode;
    // What our decoder must find in the payload of the document's frame.
    std::function<void(const Bytes& payload)> checkDecoded;
};

std::vector<Example> examples()
{
    using messaging::MessageType;
    using messaging::OutgoingMessage;
    auto serverInfoResponse = [](std::optional<std::vector<std::string>> names) {
        OutgoingMessage message(5, MessageType::Response, 1);
        if (names) {
            message.encoder().write(cbor::Array {names->size()});
            for (const auto& name : *names)
                message.encoder().writeStringValue(name);
        } else {
            message.encoder().write(cbor::NullTag {});
        }
        return message;
    };
    return {
        {"handshake-request", [] { return handshakeRequest(0); },
            [](const Bytes& payload) {
                const auto header = messaging::decodeMessageHeader(payload);
                expectEnvelope(header, 0, MessageType::Request, 0);
                const auto request = server::decodeHandshakeRequest(header);
                EXPECT_EQ(request.clientName, "corvane-client");
                EXPECT_EQ(request.clientUuid, exampleUuid);
            }},
        {"handshake-request-version-1", [] { return handshakeRequest(1); },
            [](const Bytes& payload) {
                EXPECT_THROW(
                    server::decodeHandshakeRequest(messaging::decodeMessageHeader(payload)),
                    std::runtime_error);
            }},
        {"handshake-response",
            [] {
                OutgoingMessage message(0, MessageType::Response, 0);
                message.encoder().writeSignedIntegral(std::int64_t {0});
                return message;
            },
            [](const Bytes& payload) {
                const auto header = messaging::decodeMessageHeader(payload);
                expectEnvelope(header, 0, MessageType::Response, 0);
                io::MemoryInputStream body(header.body);
                cbor::Decoder decoder(body);
                EXPECT_EQ(decoder.readSignedIntegral<std::int64_t>(), 0);
                EXPECT_EQ(body.remaining(), 0U);
            }},
        {"ping-request", [] { return OutgoingMessage(6, MessageType::Request, 0); },
            [](const Bytes& payload) {
                expectEnvelope(messaging::decodeMessageHeader(payload), 6, MessageType::Request, 0);
                bodyIsEmpty(payload);
            }},
        {"ping-response", [] { return OutgoingMessage(6, MessageType::Response, 0); },
            [](const Bytes& payload) {
                expectEnvelope(
                    messaging::decodeMessageHeader(payload), 6, MessageType::Response, 0);
                bodyIsEmpty(payload);
            }},
        {"heartbeat",
            [] {
                return OutgoingMessage(messaging::MessageDispatcher::heartbeatCommandId,
                    MessageType::Notification, std::nullopt);
            },
            [](const Bytes& payload) {
                expectEnvelope(messaging::decodeMessageHeader(payload), 4,
                    MessageType::Notification, std::nullopt);
                bodyIsEmpty(payload);
            }},
        {"server-info-request", [] { return OutgoingMessage(5, MessageType::Request, 1); },
            [](const Bytes& payload) {
                expectEnvelope(messaging::decodeMessageHeader(payload), 5, MessageType::Request, 1);
                bodyIsEmpty(payload);
            }},
        {"server-info-response",
            [=] {
                return serverInfoResponse(std::vector<std::string> {"corvane-client", "Zoë"});
            },
            [](const Bytes& payload) {
                const auto header = messaging::decodeMessageHeader(payload);
                expectEnvelope(header, 5, MessageType::Response, 1);
                io::MemoryInputStream body(header.body);
                cbor::Decoder decoder(body);
                EXPECT_EQ(decoder.readArray().size, 2U);
                EXPECT_EQ(decoder.readStringValue(), "corvane-client");
                EXPECT_EQ(decoder.readStringValue(), "Zoë");
            }},
        {"server-info-response-too-large", [=] { return serverInfoResponse(std::nullopt); },
            [](const Bytes& payload) {
                const auto header = messaging::decodeMessageHeader(payload);
                expectEnvelope(header, 5, MessageType::Response, 1);
                io::MemoryInputStream body(header.body);
                cbor::Decoder decoder(body);
                EXPECT_EQ(decoder.dataType(), cbor::DataType::Null);
            }},
    };
}

TEST(ProtocolDocumentTest, EveryExampleIsWhatTheCodecWritesAndReads)
{
    const auto documented = documentExamples();
    std::vector<std::string> names;
    for (const auto& [name, bytes] : documented)
        names.push_back(name);
    std::vector<std::string> checked;
    for (const auto& example : examples())
        checked.emplace_back(example.name);
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ(names, checked) << "an example of the document without a check, or the reverse";

    for (const auto& example : examples()) {
        SCOPED_TRACE(example.name);
        const auto found = documented.find(example.name);
        if (found == documented.end())
            continue;
        EXPECT_EQ(frame(example.encode()), found->second);
        example.checkDecoded(unframe(found->second));
    }
}

// One TLS connection that sends and receives raw bytes.
class RawConnection {
public:
    explicit RawConnection(const RunningServer& server, SSL_CTX* context = nullptr)
        : context_(client::makeTlsClientContext(server.caFile(), {}))
        , tls_(client::connectTls(context ? *context : *context_,
              client::connectTcp("localhost", server.port(), 5s), "localhost", 5s))
    {
    }

    void send(const Bytes& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            sent += tls_.write(std::span(bytes).subspan(sent));
            if (sent < bytes.size()) {
                ASSERT_TRUE(tls_.wait(net::IoEvent::Write, neverStopped_, 5s)) << "send stalled";
            }
        }
    }

    // Exactly `count` bytes, or fewer when the server closes the connection first.
    Bytes receive(std::size_t count)
    {
        Bytes received(count);
        std::size_t filled = 0;
        try {
            while (filled < count) {
                filled += tls_.read(std::span(received).subspan(filled));
                if (filled < count && !tls_.wait(net::IoEvent::Read, neverStopped_, 10s)) {
                    ADD_FAILURE() << "no more bytes within 10 s after " << filled;
                    break;
                }
            }
        } catch (const ConnectionClosed&) {
            closed_ = true;
        }
        received.resize(filled);
        return received;
    }

    bool closed() const noexcept { return closed_; }

private:
    const io::StopSource neverStopped_;
    ssl::SslContextPtr context_;
    net::TlsSocket tls_;
    bool closed_ = false;
};

TEST(ProtocolDocumentTest, TheServerAnswersTheHandshakeAndPingExamplesAsDocumented)
{
    const auto documented = documentExamples();
    const auto& handshake = documented.at("handshake-request");
    const auto& handshakeResponse = documented.at("handshake-response");
    RunningServer server;

    client::ClientOptions options;
    options.port = server.port();
    options.caFile = server.caFile();
    options.clientName = "Zoë";
    const client::Client zoe(options);

    RawConnection first(server);
    first.send(handshake);
    EXPECT_EQ(first.receive(handshakeResponse.size()), handshakeResponse);
    // The names come in no fixed order.
    first.send(documented.at("server-info-request"));
    const auto& infoResponse = documented.at("server-info-response");
    const Bytes info = first.receive(infoResponse.size());
    Bytes swapped = {infoResponse.begin(), infoResponse.begin() + 7};
    swapped.insert(swapped.end(), infoResponse.end() - 5, infoResponse.end());
    swapped.insert(swapped.end(), infoResponse.begin() + 7, infoResponse.end() - 5);
    EXPECT_TRUE(info == infoResponse || info == swapped);

    // The same client UUID again: the first connection is pinged, and stays by answering.
    RawConnection second(server);
    second.send(handshake);
    EXPECT_EQ(second.receive(handshakeResponse.size()), handshakeResponse);
    const auto& ping = documented.at("ping-request");
    EXPECT_EQ(first.receive(ping.size()), ping);
    first.send(documented.at("ping-response"));
    // The second connection's requests are read once it is registered.
    second.send(documented.at("server-info-request"));
    const Bytes three = second.receive(7 + 15 * 2 + 5);
    EXPECT_EQ(three.size(), 7U + 15 * 2 + 5) << "no answer with three names";
    first.send(documented.at("server-info-request"));
    EXPECT_EQ(first.receive(three.size()).size(), three.size()) << "the pinged one was closed";

    RawConnection refused(server);
    refused.send(documented.at("handshake-request-version-1"));
    EXPECT_EQ(refused.receive(1), Bytes {});
    EXPECT_TRUE(refused.closed());
}

TEST(ProtocolDocumentTest, TheServerTakesOnlyTheDocumentedTlsParameters)
{
    RunningServer server;
    struct Case {
        const char* name;
        std::function<void(SSL_CTX&)> configure;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"defaults", [](SSL_CTX&) {}, true},
        {"P-521", [](SSL_CTX& c) { SSL_CTX_set1_groups_list(&c, "P-521"); }, true},
        {"other groups",
            [](SSL_CTX& c) {
                SSL_CTX_set1_groups_list(&c, "X25519:X448:P-256:P-384:ffdhe2048:ffdhe8192");
            },
            false},
        {"AES-256-GCM", [](SSL_CTX& c) { SSL_CTX_set_ciphersuites(&c, "TLS_AES_256_GCM_SHA384"); },
            true},
        {"ChaCha20-Poly1305",
            [](SSL_CTX& c) { SSL_CTX_set_ciphersuites(&c, "TLS_CHACHA20_POLY1305_SHA256"); }, true},
        {"AES-128-GCM", [](SSL_CTX& c) { SSL_CTX_set_ciphersuites(&c, "TLS_AES_128_GCM_SHA256"); },
            false},
        {"TLS 1.2",
            [](SSL_CTX& c) {
                SSL_CTX_set_min_proto_version(&c, TLS1_2_VERSION);
                SSL_CTX_set_max_proto_version(&c, TLS1_2_VERSION);
            },
            false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto context = client::makeTlsClientContext(server.caFile(), {});
        testCase.configure(*context);
        if (testCase.accepted)
            EXPECT_NO_THROW(RawConnection(server, context.get()));
        else
            EXPECT_THROW(RawConnection(server, context.get()), client::TlsError);
    }
}

} // namespace
} // namespace vardune::test
