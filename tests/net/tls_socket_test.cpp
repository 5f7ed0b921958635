#include "net/tls_socket.h"

#include "tests/support/bounded_wait.h"
#include "tests/support/expect_error.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"
#include "utils/base/errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace vardune::net {
namespace {

using namespace std::chrono_literals;

constexpr chrono::Ticks tick {1};

const test::TestServer& server()
{
    return test::sharedTestServer();
}

std::span<const std::byte> bytes(std::string_view text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string pattern(std::size_t size, unsigned seed)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // 251 is prime, so the sequence repeats only after 251 bytes and a lost or doubled byte
        // shows. Seed 1 starts 1, 32, 63; another seed gives other data for the opposite
        // direction.
        data[i] = static_cast<char>((i * 31 + seed) % 251);
    }
    return data;
}

// Reads exactly `size` bytes through read and wait, as the packet channel will. Stops short,
// with a failed expectation, when nothing comes in time.
std::string readExactly(TlsSocket& socket, const io::StopSource& stop, std::size_t size)
{
    std::string data(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        // Offers only the part still missing, so bytes beyond size stay in the socket for a later
        // call. The read comes before the wait because data may be ready already.
        const std::size_t count
            = socket.read(std::as_writable_bytes(std::span(data.data() + done, size - done)));
        done += count;
        if (count == 0 && !socket.wait(IoEvent::Read, stop, 10s)) {
            ADD_FAILURE() << "no data in time";
            break;
        }
    }
    data.resize(done);
    return data;
}

class TlsSocketTest : public ::testing::Test {
protected:
    TlsSocketTest()
    {
        test::LoopbackPair pair = test::makeLoopbackPair();
        socket_.emplace(EventSocket(std::move(pair.server)), server().context.get(), chrono::now);
        clientFd_ = std::move(pair.client);
    }

    test::TestTlsClient& client(const test::TestTlsClient::Options& options = {})
    {
        client_.emplace(std::move(clientFd_), options);
        return *client_;
    }

    // The client's part of a test, run on a thread of its own while the test drives the
    // server side.
    void runClient(std::function<void(test::TestTlsClient&)> body,
        const test::TestTlsClient::Options& options = {})
    {
        // Built on the test's thread, before the other one starts, so client_ is not changed while
        // both run. The body is copied into the task; what it captures by reference has to live
        // until joinClient().
        test::TestTlsClient& tlsClient = client(options);
        clientDone_ = std::async(std::launch::async, [&tlsClient, body] { body(tlsClient); });
    }

    // get() also rethrows what the client's part threw, which makes the test fail.
    void joinClient() { clientDone_.get(); }

    void acceptHandshake() { socket_->accept(stop_, 10s); }

    std::string readAll(std::size_t size) { return readExactly(*socket_, stop_, size); }

    // Returns whether some write took less than it was given. Stops, with a failed
    // expectation, when there is no room in time.
    bool writeAll(std::string_view data)
    {
        bool partial = false;
        while (!data.empty()) {
            const std::size_t count = socket_->write(bytes(data));
            partial = partial || count < data.size();
            data.remove_prefix(count);
            if (count == 0 && !socket_->wait(IoEvent::Write, stop_, 10s)) {
                ADD_FAILURE() << "no room in time";
                break;
            }
        }
        return partial;
    }

    // Reads through wait and read until something throws; returns the exception.
    std::exception_ptr readUntilFailure()
    {
        std::byte buffer[256];
        try {
            for (;;) {
                // The result is ignored: a timeout just leads to another read, and only an
                // exception from either call ends the loop.
                socket_->wait(IoEvent::Read, stop_, 10s);
                socket_->read(buffer);
            }
        } catch (...) {
            return std::current_exception();
        }
    }

    io::StopSource stop_;
    std::optional<TlsSocket> socket_;
    UniqueFd clientFd_;
    std::optional<test::TestTlsClient> client_;
    // Declared last and so destroyed first: a future from std::async waits in its destructor for
    // the thread, which still uses client_.
    std::future<void> clientDone_;
};

TEST_F(TlsSocketTest, HandshakeCompletesAndTheClientSeesTheChainInFileOrder)
{
    std::vector<std::string> seenChain;
    test::TestTlsClient::Options verifying;
    verifying.trustedCa = server().chain.ca.certificate.get();
    runClient(
        [&](test::TestTlsClient& tls) {
            tls.handshake();
            // On the client side this chain includes the server's own certificate, so three names
            // are expected.
            STACK_OF(X509)* chain = SSL_get_peer_cert_chain(tls.ssl());
            for (int i = 0; i < sk_X509_num(chain); ++i) {
                char name[256];
                X509_NAME_oneline(
                    X509_get_subject_name(sk_X509_value(chain, i)), name, sizeof name);
                seenChain.emplace_back(name);
            }
            tls.write("hello");
        },
        verifying);
    acceptHandshake();
    EXPECT_TRUE(SSL_is_init_finished(socket_->ssl()));
    EXPECT_STREQ(SSL_get_version(socket_->ssl()), "TLSv1.3");
    // read and write can return 0 instead of blocking only if the descriptor is non-blocking.
    EXPECT_NE(::fcntl(socket_->socket().socket().native(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(readAll(5), "hello");
    // The join has to come before seenChain is read, as the client's thread fills it.
    joinClient();
    EXPECT_EQ(seenChain,
        (std::vector<std::string> {
            "/CN=localhost", "/CN=Test Intermediate CA", "/CN=Test Root CA"}));
}

TEST_F(TlsSocketTest, DataFlowsBothWaysWithPartialWrites)
{
    // 8 MiB offered in one write should be more than the socket buffers hold, which forces the
    // partial write checked below.
    const std::string toClient = pattern(8 << 20, 1);
    const std::string toServer = pattern(1 << 20, 2);
    std::string clientReceived;
    int resumable = -1;
    runClient([&](test::TestTlsClient& tls) {
        tls.handshake();
        clientReceived = tls.read(toClient.size());
        // Any session ticket would have come before the data.
        resumable = SSL_SESSION_is_resumable(SSL_get0_session(tls.ssl()));
        tls.write(toServer);
    });
    acceptHandshake();
    // The client reads everything before it writes, so the server has to write first; the other
    // order would leave both waiting.
    EXPECT_TRUE(writeAll(toClient)) << "the socket took every write whole";
    EXPECT_EQ(readAll(toServer.size()), toServer);
    joinClient();
    EXPECT_EQ(clientReceived, toClient);
    EXPECT_EQ(resumable, 0) << "the server sent a session ticket";
}

TEST_F(TlsSocketTest, WaitReportsDataAlreadyDecryptedWithoutBlocking)
{
    runClient([&](test::TestTlsClient& tls) {
        tls.handshake();
        tls.write(pattern(100, 3));
    });
    acceptHandshake();
    // After the join all 100 bytes have been written, and no later write can wake the waits below.
    joinClient();
    // Taking 10 bytes makes OpenSSL decrypt the whole record and keep the other 90.
    EXPECT_EQ(readAll(10), pattern(100, 3).substr(0, 10));
    // The rest sits decrypted inside OpenSSL; the socket itself has nothing more.
    EXPECT_EQ(socket_->wait(IoEvent::Read, stop_, std::nullopt), IoEvent::Read);
    EXPECT_EQ(socket_->wait(IoEvent::Read, stop_, 0ns), IoEvent::Read);
    EXPECT_EQ(readAll(90), pattern(100, 3).substr(10));
}

TEST_F(TlsSocketTest, ReadsThatFoundNothingStillFindWhatArrivesAfterThem)
{
    // Once a read found the socket empty, reads and waits skip the engine until the socket
    // reports input again; a record that arrives then, whole or in pieces, is read in full.
    std::promise<void> emptyReadsDone;
    std::promise<void> firstHalfRead;
    runClient([&](test::TestTlsClient& tls) {
        tls.handshake();
        emptyReadsDone.get_future().wait();
        tls.write(pattern(100, 4));
        firstHalfRead.get_future().wait();
        tls.write(pattern(50, 5));
    });
    acceptHandshake();
    std::byte buffer[16];
    // The first read finds the socket empty; the further rounds go through the state in which the
    // engine is skipped.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(socket_->read(buffer), 0U);
        EXPECT_EQ(socket_->wait(IoEvent::Read, stop_, 0ns), std::nullopt);
    }
    emptyReadsDone.set_value();
    EXPECT_EQ(readAll(50), pattern(100, 4).substr(0, 50));
    firstHalfRead.set_value();
    // 50 bytes are left over and 50 come from the new record: the read has to cross from one to
    // the other.
    EXPECT_EQ(readAll(100), pattern(100, 4).substr(50) + pattern(50, 5));
    joinClient();
}

TEST_F(TlsSocketTest, PeersEndOfSendingEndsReadingButWritingGoesOnAndEndsWithOurNotification)
{
    // A close notification and a bare TCP FIN end the peer's side alike: no fatal alert,
    // and what the server still has to say reaches the peer, followed by its own
    // close notification.
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "close notification" : "TCP FIN");
        test::LoopbackPair pair = test::makeLoopbackPair();
        socket_.emplace(EventSocket(std::move(pair.server)), server().context.get(), chrono::now);
        clientFd_ = std::move(pair.client);
        std::string received;
        int clientShutdown = 0;
        runClient([&](test::TestTlsClient& tls) {
            tls.handshake();
            if (notify) {
                tls.sendCloseNotify();
            } else {
                ::shutdown(tls.fd(), SHUT_WR);
            }
            received = tls.readToEnd();
            clientShutdown = SSL_get_shutdown(tls.ssl());
        });
        acceptHandshake();
        try {
            std::rethrow_exception(readUntilFailure());
        } catch (const WithConnectionClosed<std::runtime_error>& error) {
            EXPECT_STREQ(error.what(), "connection is closed by the peer");
        }
        EXPECT_EQ(ERR_peek_error(), 0UL);
        EXPECT_TRUE(socket_->peerClosed());
        EXPECT_FALSE(writeAll("answer"));
        socket_.reset();
        joinClient();
        EXPECT_EQ(received, "answer");
        EXPECT_NE(clientShutdown & SSL_RECEIVED_SHUTDOWN, 0) << "no close notification";
    }
}

TEST_F(TlsSocketTest, SocketErrorInsideTheBioReachesTheCallerUnchanged)
{
    runClient([](test::TestTlsClient& tls) { tls.handshake(); });
    acceptHandshake();
    joinClient();
    // Linger with a zero timeout makes close send a reset instead of a FIN.
    const linger reset {1, 0};
    ASSERT_EQ(::setsockopt(client_->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    client_->closeSocket();
    // Without this wait the read could run before the reset arrives and just find nothing.
    test::awaitReadiness(socket_->socket().socket().native(), test::Readiness::readable);
    std::byte buffer[16];
    try {
        socket_->read(buffer);
        FAIL() << "read after a reset";
    } catch (const std::system_error& error) {
        // The socket layer's own error, not an OpenSSL code.
        EXPECT_EQ(error.code(), std::error_code(ECONNRESET, std::system_category()));
        EXPECT_EQ(std::string(error.what()).rfind("failed to receive from the socket", 0), 0U)
            << error.what();
    }
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(TlsSocketTest, HandshakeTimeoutZeroFailsBeforeTheFirstAttempt)
{
    try {
        socket_->accept(stop_, 0ns);
        FAIL() << "handshake without time";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "timeout during TLS handshake");
    }
    // OpenSSL is still in its starting state, so no handshake step was made.
    EXPECT_TRUE(SSL_in_before(socket_->ssl()));
}

TEST_F(TlsSocketTest, SilentClientRunsTheHandshakeOutOfTime)
{
    client(); // connected, says nothing
    EXPECT_THROW(
        {
            try {
                socket_->accept(stop_, 20ms);
            } catch (const std::runtime_error& error) {
                // Checks the text here and throws on, so that EXPECT_THROW sees the type.
                EXPECT_STREQ(error.what(), "timeout during TLS handshake");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(TlsSocketTest, StopDuringTheHandshakeMakesAcceptReturnIncomplete)
{
    client(); // connected, says nothing
    // The stop may come before or during the accept; either way it returns without an exception,
    // and callers have to ask OpenSSL whether the handshake finished.
    auto stopper = std::async(std::launch::async, [&] { stop_.requestStop(); });
    socket_->accept(stop_, 10s);
    stopper.get();
    EXPECT_FALSE(SSL_is_init_finished(socket_->ssl()));
}

TEST_F(TlsSocketTest, Tls12ClientIsRefused)
{
    test::TestTlsClient::Options tls12;
    tls12.minVersion = TLS1_2_VERSION;
    tls12.maxVersion = TLS1_2_VERSION;
    // The client fails too, and its exception is expected on its own thread, so the join doesn't
    // rethrow it.
    runClient(
        [](test::TestTlsClient& tls) { EXPECT_THROW(tls.handshake(), std::runtime_error); }, tls12);
    try {
        acceptHandshake();
        FAIL() << "accepted TLS 1.2";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("unsupported protocol"), std::string::npos)
            << error.what();
    }
    joinClient();
}

TEST_F(TlsSocketTest, MovesRepointTheBioAndLeaveAQuietSource)
{
    TlsSocket moved(std::move(*socket_));
    socket_->shutdown();
    test::LoopbackPair other = test::makeLoopbackPair();
    TlsSocket target(EventSocket(std::move(other.server)), server().context.get(), chrono::now);
    target = std::move(moved);
    moved.shutdown();

    runClient([](test::TestTlsClient& tls) {
        tls.handshake();
        tls.write("moved");
    });
    target.accept(stop_, 10s);
    EXPECT_EQ(readExactly(target, stop_, 5), "moved");
    joinClient();
    std::byte buffer[1];
    EXPECT_THROW(socket_->read(buffer), std::runtime_error);
}

// The handshake's time is kept on the socket's clock: a wait that runs out does not end it,
// the clock reaching the limit does. A client that sent one byte of its hello keeps the
// handshake waiting for the rest.
TEST(TlsSocketClockTest, HandshakeGoesOnUntilItsClockReachesTheLimit)
{
    test::ManualClock clock;
    test::LoopbackPair pair = test::makeLoopbackPair();
    TlsSocket socket(EventSocket(std::move(pair.server)), server().context.get(), clock.clock());
    io::StopSource stop;
    auto handshake = std::async(std::launch::async, [&] { socket.accept(stop, 5s); });
    // A failed assertion ends the handshake instead of waiting for it forever.
    struct StopAtEnd {
        io::StopSource& stop;
        ~StopAtEnd() { stop.requestStop(); }
    } stopAtEnd {stop};
    ASSERT_TRUE(clock.readsReach(1, "the handshake's deadline"));

    clock.advance(5s - tick);
    test::sendAll(pair.client.get(), "\x16"); // the first byte of a handshake record
    ASSERT_TRUE(clock.readsReach(clock.reads() + 4, "the handshake going on a tick before 5 s"));
    clock.advance(tick);
    ASSERT_TRUE(test::becomesReady(handshake, "the handshake's end at 5 s"));
    try {
        handshake.get();
        FAIL() << "handshake past its limit";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "timeout during TLS handshake");
    }
}

// Half a second on the socket's clock: with the clock moving on by a step at every read,
// shutdown sends the close notification when the step leaves it a tick of its time, and
// none once the step uses it up.
TEST(TlsSocketClockTest, ShutdownHasHalfASecondOnItsClock)
{
    struct Case {
        const char* name;
        chrono::Ticks step;
        bool notified;
    };
    const Case cases[] = {
        {"a tick left", 500ms - tick, true},
        {"no time left", 500ms, false},
    };
    for (const Case& current : cases) {
        SCOPED_TRACE(current.name);
        test::ManualClock clock;
        const io::StopSource stop;
        test::TlsLoopback connection = test::makeTlsLoopback(stop, clock.clock());
        clock.advanceOnEveryRead(current.step);
        {
            TlsSocket closing(std::move(connection.server));
            closing.shutdown();
        }
        connection.client->readToEnd();
        EXPECT_EQ((SSL_get_shutdown(connection.client->ssl()) & SSL_RECEIVED_SHUTDOWN) != 0,
            current.notified);
    }
}

TEST(TlsSocketConstructionTest, NullContextIsAnInternalError)
{
    test::LoopbackPair pair = test::makeLoopbackPair();
    EventSocket socket(std::move(pair.server));
    try {
        TlsSocket tls(std::move(socket), nullptr, chrono::now);
        FAIL() << "made a TLS socket without context";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(
            error.what(), "internal error: attempt to create TLS socket with NULL SSL context");
    }
    EXPECT_TRUE(socket.isValid()) << "the socket is moved only when construction succeeds";
}

TEST(SslWrapperTest, EachWrapperRefusesAMissingConnection)
{
    std::byte buffer[1];
    // The texts are compared as they stand, spelling included; peek and read share one.
    test::expectEachThrowsItsText({
        {"attempt to perform server handshare on unitialized SSL connection",
            [] { sslAccept(nullptr); }},
        {"attempt to read from unitialized SSL connection", [] { sslPeek(nullptr); }},
        {"attempt to read from unitialized SSL connection", [&] { sslRead(nullptr, buffer); }},
        {"attempt to write to unitialized SSL connection", [&] { sslWrite(nullptr, buffer); }},
        {"attempt to shut down unitialized SSL connection", [] { sslShutdown(nullptr); }},
    });
}

// An independent client: the openssl command, verifying our chain and host name.
TEST(TlsSocketIndependentClientTest, OpensslCommandCompletesTheHandshakeAndExchangesData)
{
    network::SocketServer listener;
    listener.listenInternal(
        network::Socket::listeningSocketInternal(1, 0, 2, 6, 1, true, "127.0.0.1"));
    const auto caFile = server().directory.write("ca.pem", server().chain.ca.certificatePem());
    const std::string command = "printf 'hello\\n' | openssl s_client -connect 127.0.0.1:"
        + std::to_string(listener.port()) + " -tls1_3 -ign_eof -verify_return_error"
        + " -verify_hostname localhost -CAfile " + caFile.string() + " 2>&1";
    FILE* output = ::popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);

    io::StopSource stop;
    {
        TlsSocket tls(EventSocket(listener.accept().socket()), server().context.get(), chrono::now);
        tls.accept(stop, 10s);
        std::string received;
        while (received.find('\n') == std::string::npos) {
            char buffer[64];
            const std::size_t count = tls.read(std::as_writable_bytes(std::span(buffer)));
            received.append(buffer, count);
            if (count == 0) {
                ASSERT_TRUE(tls.wait(IoEvent::Read, stop, 10s));
            }
        }
        EXPECT_EQ(received, "hello\n");
        ASSERT_EQ(tls.write(bytes("world\n")), 6U);
    } // the close notification ends the client

    std::string printed;
    char chunk[4096];
    while (const std::size_t count = std::fread(chunk, 1, sizeof chunk, output)) {
        printed.append(chunk, count);
    }
    EXPECT_EQ(::pclose(output), 0) << printed;
    EXPECT_NE(printed.find("world"), std::string::npos) << printed;
    EXPECT_NE(printed.find("TLSv1.3"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Verify return code: 0 (ok)"), std::string::npos) << printed;
}

} // namespace
} // namespace vardune::net
