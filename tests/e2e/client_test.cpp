#include "client/client.h"
#include "client/tcp_connect.h"
#include "tests/support/running_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vardune::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

client::ClientOptions optionsFor(const RunningServer& server, std::string name)
{
    client::ClientOptions options;
    options.host = "127.0.0.1";
    options.serverName = "localhost";
    options.port = server.port();
    options.caFile = server.caFile();
    options.clientName = std::move(name);
    return options;
}

// Drives a client's connection on a thread of its own, so that it answers pings.
class ServedClient {
public:
    explicit ServedClient(const client::ClientOptions& options)
        : client_(options)
        , thread_([this] {
            try {
                client_.serve();
            } catch (const std::exception&) {
                ended_ = true;
            }
        })
    {
    }
    ~ServedClient()
    {
        client_.stop();
        thread_.join();
    }

    bool ended() const { return ended_; }

private:
    client::Client client_;
    std::atomic<bool> ended_ {false};
    std::thread thread_;
};

class ClientEndToEndTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_EQ(server_.stop(), 0);
        EXPECT_EQ(server_.process().output(Stream::standardError), "");
    }

    RunningServer server_;
};

TEST_F(ClientEndToEndTest, ClientSeesItsOwnNameInServerInformation)
{
    client::Client client(optionsFor(server_, "own"));
    EXPECT_THAT(client.serverInfo(), ElementsAre("own"));
    EXPECT_THAT(client.serverInfo(), ElementsAre("own"));
}

TEST_F(ClientEndToEndTest, SecondConnectionOfAClientIsRegisteredOnceTheFirstAnswersItsPing)
{
    auto options = optionsFor(server_, "first");
    options.clientUuid = client::formatUuid(client::randomUuid());
    ServedClient first(options);
    options.clientName = "second";
    client::Client second(options);
    EXPECT_THAT(second.serverInfo(), UnorderedElementsAre("first", "second"));
    EXPECT_FALSE(first.ended());
}

TEST_F(ClientEndToEndTest, ReportsErrorsOfTheServerSideClearly)
{
    auto untrusted = optionsFor(server_, "x");
    TempDir directory;
    untrusted.caFile = directory.write("other-ca.pem", "");
    EXPECT_THROW(client::Client {untrusted}, client::TlsError);

    auto wrongName = optionsFor(server_, "x");
    wrongName.serverName = "not-the-server.example";
    EXPECT_THROW(client::Client {wrongName}, client::TlsError);
}

TEST(ClientErrorsTest, RefusedConnectionIsAConnectError)
{
    RunningServer server;
    auto options = optionsFor(server, "x");
    ASSERT_EQ(server.stop(), 0);
    EXPECT_THROW(client::Client {options}, client::ConnectError);
}

// The cores this process may run on (taskset and cgroups give fewer than the machine has).
int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(CPU_COUNT(&set), 1);
}

// Many clients connect, ask and leave at random, for 20 s; some leave before TLS. Each request must
// be answered, with the requester's own name in it, unless the requester's connection was ended by
// a ping of a newer connection of its UUID (only clients sharing a UUID can meet that).
//
// The server ends a TLS or protocol handshake that takes over 5 s, which is right for an
// overloaded server, so the load is what the cores serve well within that: on two cores, four
// such runs at once still pass, and ctest runs this one alone.
TEST_F(ClientEndToEndTest, StressOfManyClientsLeavesNothingBehind)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int clientsPerCore = 10;
#else
    constexpr int clientsPerCore = 25;
#endif
    const int clientCount = std::min(200, clientsPerCore * usableCores());
    constexpr auto duration = std::chrono::seconds(20);
    std::vector<std::string> sharedUuids;
    for (int i = 0; i < 5; ++i)
        sharedUuids.push_back(client::formatUuid(client::randomUuid()));

    std::atomic<long> answered {0};
    std::atomic<long> endedByPing {0};
    std::atomic<long> failures {0};
    std::mutex failureMutex;
    std::string firstFailure;
    const auto end = std::chrono::steady_clock::now() + duration;

    std::vector<std::thread> threads;
    for (int index = 0; index < clientCount; ++index) {
        threads.emplace_back([&, index] {
            std::mt19937 random(static_cast<unsigned>(index));
            while (std::chrono::steady_clock::now() < end) {
                auto options = optionsFor(server_, "client-" + std::to_string(index));
                options.timeout = std::chrono::seconds(60);
                const bool shared = random() % 10 == 0;
                if (shared)
                    options.clientUuid = sharedUuids[random() % sharedUuids.size()];
                try {
                    if (random() % 10 == 0) {
                        // Leaves before TLS: the server's TLS handshake fails while
                        // requests of others count on this connection.
                        client::connectTcp(options.host, options.port, options.timeout);
                        continue;
                    }
                    client::Client client(options);
                    for (unsigned requests = random() % 4; requests > 0; --requests) {
                        const auto names = client.serverInfo();
                        // The same name can stand twice: this thread's previous
                        // connection stays listed until the server has seen it close.
                        if (std::count(names.begin(), names.end(), options.clientName) == 0)
                            throw std::runtime_error("own name missing from the answer");
                        ++answered;
                    }
                } catch (const client::ProtocolError& error) {
                    if (shared) {
                        ++endedByPing;
                        continue;
                    }
                    std::lock_guard lock(failureMutex);
                    if (failures++ == 0)
                        firstFailure = error.what();
                } catch (const std::exception& error) {
                    std::lock_guard lock(failureMutex);
                    if (failures++ == 0)
                        firstFailure = error.what();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(failures.load(), 0) << firstFailure;
    EXPECT_GT(answered.load(), clientCount);
    RecordProperty("answered", static_cast<int>(answered.load()));
    RecordProperty("endedByPing", static_cast<int>(endedByPing.load()));

    // Every connection of the stress has gone: the server reports this client alone once
    // it has noticed all of them leave.
    client::Client last(optionsFor(server_, "last"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto names = last.serverInfo();
    while (names.size() != 1 && std::chrono::steady_clock::now() < deadline)
        names = last.serverInfo();
    EXPECT_THAT(names, ElementsAre("last"));
}

} // namespace
} // namespace vardune::test
