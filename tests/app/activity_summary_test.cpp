#include "app/application.h"

#include "app/client_acceptor.h"
#include "app/command_line.h"
#include "app/events.h"
#include "client/client.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"
#include "utils/base/unique_fd.h"
#include "utils/system/event_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardune::app {
namespace {

using namespace std::chrono_literals;

const std::string listeningPrefix = "Listening for incoming connections on port ";

// The server's own connection handling, in process: an application configured from a
// directory of its own, an acceptor that hands connections to it, and every event logged.
class ActivitySummaryTest : public ::testing::Test {
protected:
    ActivitySummaryTest()
    {
        directory_.write("config.json", R"({"port": 0})");
        directory_.write("certs/corvane-server.pem", chain_.chainPem());
        directory_.write("private/corvane-server.key.pem", chain_.server.keyPem());
        caFile_ = directory_.write("ca.pem", chain_.ca.certificatePem());
        commandLine_.configDirectories = {directory_.path()};
        application_.configure();
        acceptor_.setPort(0);
        acceptor_.start();
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(logged_.wait_for(lock, test::eventTimeout, [&] { return port_ != 0; }));
    }

    ~ActivitySummaryTest() override
    {
        acceptor_.requestStop();
        acceptor_.join();
    }

    // What the connection threads do shows only in the application's state: a bounded
    // wait for it.
    static ::testing::AssertionResult eventually(
        const std::function<bool()>& condition, const char* what)
    {
        const auto deadline = std::chrono::steady_clock::now() + test::eventTimeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << "waited in vain for " << what;
            std::this_thread::yield();
        }
        return ::testing::AssertionSuccess();
    }

    // Every connection has ended and been counted: a proxy leaves the list last.
    ::testing::AssertionResult allConnectionsEnded()
    {
        return eventually(
            [&] { return application_.allProxies().empty(); }, "every connection to end");
    }

    std::vector<service::LogEntry> summaries()
    {
        const std::lock_guard lock(mutex_);
        std::vector<service::LogEntry> found;
        for (const auto& entry : entries_)
            if (entry.event.id == activitySummaryEvent.id)
                found.push_back(entry);
        return found;
    }

    static std::map<std::string, std::string> fieldsOf(const service::LogEntry& entry)
    {
        std::map<std::string, std::string> fields;
        for (const auto& field : entry.fields)
            fields[field.name] = field.value;
        return fields;
    }

    // A connection from `address` (any of 127/8) that fails its TLS handshake.
    void sendNotTlsFrom(const char* address)
    {
        const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(socket);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ASSERT_EQ(::inet_pton(AF_INET, address, &local.sin_addr), 1);
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in server = local;
        server.sin_port = htons(port_);
        ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr), 1);
        ASSERT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
        test::sendAll(socket.get(), "GET / HTTP/1.0\r\n\r\n");
        test::awaitReadiness(socket.get(), test::Readiness::peerClosedSending);
    }

    client::ClientOptions clientOptions() const
    {
        client::ClientOptions options;
        options.port = port_;
        options.caFile = caFile_;
        return options;
    }

    std::mutex mutex_;
    std::condition_variable logged_;
    std::vector<service::LogEntry> entries_; // guarded by mutex_
    std::uint16_t port_ = 0; // guarded by mutex_
    service::ScopedLogSink sink_ {[this](const service::LogEntry& entry) {
        {
            const std::lock_guard lock(mutex_);
            entries_.push_back(entry);
            if (entry.message.starts_with(listeningPrefix))
                port_ = static_cast<std::uint16_t>(
                    std::stoi(entry.message.substr(listeningPrefix.size())));
        }
        logged_.notify_all();
    }};
    test::TempDir directory_;
    test::TestChain chain_ = test::makeTestChain();
    std::filesystem::path caFile_;
    CommandLine commandLine_;
    Application application_ {commandLine_};
    ClientAcceptor acceptor_ {
        [this](net::EventSocket connection) { application_.addProxy(std::move(connection)); }};
};

// A reconnect storm is one entry however many connections it brings; each count is a
// journal field too.
TEST_F(ActivitySummaryTest, OneEntrySumsUpTheMinuteByCauseAndAQuietMinuteHasNone)
{
    const auto start = chrono::now();
    {
        client::Client first(clientOptions());
        client::Client second(clientOptions());
    }
    // Twenty failed TLS handshakes from four addresses: the summary names the top three.
    for (const auto& [address, count] :
        {std::pair {"127.0.0.2", 3}, {"127.0.0.3", 12}, {"127.0.0.4", 1}, {"127.0.0.5", 4}}) {
        for (int i = 0; i < count; ++i)
            sendNotTlsFrom(address);
    }
    {
        test::TestTlsClient tls(test::connectToLoopback(port_));
        tls.handshake();
        tls.write("not a handshake request");
        tls.readToEnd();
    }
    {
        // Nothing drives the first connection, so it leaves the ping of the second, of the
        // same client, unanswered; after 2 s the server ends it and registers the second.
        auto options = clientOptions();
        options.clientUuid = client::formatUuid(client::randomUuid());
        client::Client unanswering(options);
        client::Client successor(options);
        EXPECT_TRUE(eventually([&] { return application_.allProxies().size() == 1; },
            "the unanswered connection to end"));
    }
    ASSERT_TRUE(allConnectionsEnded());
    application_.runDueRounds(start + 30s);
    EXPECT_TRUE(summaries().empty()) << "summed up before the minute was over";

    application_.runDueRounds(start + 60s);
    const auto found = summaries();
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].message,
        "In the last minute: 25 connections accepted, 4 clients registered, 25 connections "
        "ended (the client closed 3, TLS handshake failed 20, protocol handshake failed or "
        "refused 1, ping unanswered 1). Most from: TLS handshake failed: 127.0.0.3 (12), "
        "127.0.0.5 (4), 127.0.0.2 (3); protocol handshake failed or refused: 127.0.0.1 (1); "
        "ping unanswered: 127.0.0.1 (1).");
    const auto fields = fieldsOf(found[0]);
    EXPECT_EQ(fields.at("CONNECTIONS_ACCEPTED"), "25");
    EXPECT_EQ(fields.at("CLIENTS_REGISTERED"), "4");
    EXPECT_EQ(fields.at("CLIENTS_CONNECTED"), "0");
    EXPECT_EQ(fields.at("ENDED_CLIENT_CLOSED"), "3");
    EXPECT_EQ(fields.at("ENDED_TLS_HANDSHAKE_FAILED"), "20");
    EXPECT_EQ(fields.at("ENDED_HANDSHAKE_FAILED"), "1");
    EXPECT_EQ(fields.at("ENDED_PING_UNANSWERED"), "1");
    EXPECT_EQ(
        fields.at("TOP_TLS_HANDSHAKE_FAILED"), "127.0.0.3 (12), 127.0.0.5 (4), 127.0.0.2 (3)");
    EXPECT_EQ(fields.at("TOP_PING_UNANSWERED"), "127.0.0.1 (1)");
    EXPECT_FALSE(fields.contains("TOP_CLIENT_CLOSED")) << "a close by the client is no failure";
    // Silence for 300 s and output unread for 60 s take real minutes: the long tests.
    for (const char* none : {"ENDED_SILENT", "ENDED_OUTPUT_NOT_READ", "ENDED_REFUSED",
             "ENDED_OTHER_FAILURE", "ENDED_SERVER_STOPPED"})
        EXPECT_EQ(fields.at(none), "0") << none;

    application_.runDueRounds(start + 120s);
    EXPECT_EQ(summaries().size(), 1U) << "an entry for a minute in which nothing happened";
}

// The minute in which the server stops is summed up at the stop, with the connections the
// stop itself ended, however little of the minute has passed.
TEST_F(ActivitySummaryTest, TheStopSumsUpThePartialMinuteWithTheConnectionsItEnded)
{
    client::Client first(clientOptions());
    client::Client second(clientOptions());
    sendNotTlsFrom("127.0.0.2");
    auto& counters = application_.connectionCounters();
    ASSERT_TRUE(
        eventually([&] { return counters.connectedClients() == 2; }, "two connected clients"));
    application_.runDueRounds(chrono::now());
    ASSERT_TRUE(summaries().empty());

    acceptor_.requestStop();
    acceptor_.join();
    application_.stop();
    const auto found = summaries();
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].message,
        "Until the stop: 3 connections accepted, 2 clients registered, 3 connections ended (TLS "
        "handshake failed 1, the server stopped 2). Most from: TLS handshake failed: 127.0.0.2 "
        "(1).");
    EXPECT_EQ(fieldsOf(found[0]).at("ENDED_SERVER_STOPPED"), "2");
}

TEST_F(ActivitySummaryTest, ConnectedClientsAreCountedUntilTheyLeave)
{
    auto& counters = application_.connectionCounters();
    {
        client::Client first(clientOptions());
        client::Client second(clientOptions());
        // The client is through its handshake before the server registers it.
        EXPECT_TRUE(
            eventually([&] { return counters.connectedClients() == 2; }, "two connected clients"));
    }
    ASSERT_TRUE(allConnectionsEnded());
    EXPECT_EQ(counters.connectedClients(), 0U);
}

} // namespace
} // namespace vardune::app
