/*
 * Drives the ping and server-info jobs without sockets, with the test acting as each proxy's
 * connection thread. Posted jobs run in runJobs(), the messages they queue leave through
 * sendNextQueued() into a FakePort, and the recorded bytes are compared with the expected CBOR. A
 * GetServerInfoContext is told how many reports to expect and answers its requesters once names
 * and drops together reach that number. The messages start with the command, 0 for a request or 1
 * for a response, and the id.
 */
#include "app/application.h"
#include "messaging/packet_port.h"
#include "server/ping_jobs.h"
#include "server/proxy.h"
#include "server/server_info_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vardune::server {
namespace {

using Bytes = std::vector<std::byte>;

// Takes ints so that characters and numbers can be mixed; values have to lie within 0 to 255, as
// the cast keeps only the low eight bits.
Bytes bytes(std::initializer_list<int> values)
{
    Bytes result;
    for (int value : values)
        result.push_back(static_cast<std::byte>(value));
    return result;
}

// The packet side of a connection without a socket: records what the dispatcher sends and
// hands it the packets a test delivers.
class FakePort : public messaging::PacketPort {
public:
    std::optional<tools::RawVector<std::byte>> takePacket() override
    {
        // The exchange empties the slot, so a packet is handed out once. Moving from the optional
        // alone would leave it engaged.
        return std::exchange(incoming_, std::nullopt);
    }
    void assignPacket(tools::RawVector<std::byte>&& payload) override
    {
        sent.emplace_back(payload.begin(), payload.end());
    }
    // The port always looks ready for the next packet, so sending is never held back.
    bool isIdle() const override { return true; }

    // There is room for one packet; a second delivery before takePacket() replaces the first.
    void deliver(const Bytes& payload) { incoming_ = tools::RawVector<std::byte>(payload); }

    // Grows for as long as the port lives. Tests that reuse a port look at back() for the newest
    // message.
    std::vector<Bytes> sent;

private:
    std::optional<tools::RawVector<std::byte>> incoming_;
};

// Proxies whose connection threads never start: the test plays the connection thread of a
// client that has completed its handshake.
class JobsTest : public ::testing::Test {
protected:
    static std::vector<ServerInfoRequester> requestedBy(
        const std::shared_ptr<Proxy>& proxy, std::uint64_t requestId)
    {
        return {ServerInfoRequester {requestId, proxy}};
    }

    std::shared_ptr<Proxy> makeProxy()
    {
        auto proxy = std::make_shared<Proxy>(application_, chrono::now);
        // Stands for the completed handshake: without it the proxy does not queue connection jobs
        // but drops them at once.
        proxy->openJobs();
        return proxy;
    }

    // Runs the proxy's jobs and returns the messages they queued, in order.
    static std::vector<Bytes> runAndSend(Proxy& proxy, FakePort& port)
    {
        proxy.runJobs();
        for (;;) {
            // A send that adds nothing means the queue is empty. The result is a copy of
            // everything the port has recorded, including messages from earlier calls.
            const auto before = port.sent.size();
            proxy.sendNextQueued(port);
            if (port.sent.size() == before)
                return port.sent;
        }
    }

    // Has to stay before application_, which is constructed from it and destroyed first.
    app::CommandLine commandLine_;
    app::Application application_ {commandLine_};
};

TEST_F(JobsTest, ServerInfoResponseHoldsTheReportedNamesInReportOrder)
{
    auto requester = makeProxy();
    auto context = std::make_shared<GetServerInfoContext>(requestedBy(requester, 7));
    // Two names and one drop: a connection without a name still counts towards the total.
    context->expect(3);
    context->addConnectionInfo({"b"});
    context->dropConnectionInfo();
    FakePort port;
    EXPECT_TRUE(runAndSend(*requester, port).empty()) << "answered before the last report";
    context->addConnectionInfo({"a"});
    // Command 5, response, id 7, then 82 for an array of two and 61 before each one-byte name. "b"
    // comes first because it was reported first; nothing is sorted.
    EXPECT_EQ(runAndSend(*requester, port),
        (std::vector<Bytes> {bytes({0x05, 0x01, 0x07, 0x82, 0x61, 'b', 0x61, 'a'})}));
}

TEST_F(JobsTest, EveryRequesterOfAFanOutGetsItsNamesAndReportsFromManyThreadsAllCount)
{
    auto first = makeProxy();
    auto second = makeProxy();
    std::vector<ServerInfoRequester> requesters {{4, first}, {5, second}};
    auto context = std::make_shared<GetServerInfoContext>(std::move(requesters));
    constexpr int threads = 8;
    constexpr int reportsEach = 50;
    // 8 threads with 50 reports each make 400. The even ones carry a name, 25 per thread, so 200
    // names are left in the answer.
    context->expect(threads * reportsEach);
    {
        // The inner scope joins the reporters at its end, so every report is in before the answers
        // are read.
        std::vector<std::jthread> reporters;
        for (int thread = 0; thread < threads; ++thread) {
            // The thread number is captured by value, since the loop goes on changing it.
            reporters.emplace_back([&context, thread] {
                for (int report = 0; report < reportsEach; ++report) {
                    if (report % 2 == 0) {
                        const char letter = static_cast<char>('a' + thread);
                        context->addConnectionInfo({std::string(1, letter)});
                    } else {
                        context->dropConnectionInfo();
                    }
                }
            });
        }
    }
    for (const auto& [proxy, id] : {std::pair {first, 4}, std::pair {second, 5}}) {
        FakePort port;
        const auto sent = runAndSend(*proxy, port);
        ASSERT_EQ(sent.size(), 1U);
        // Command 5, a response, the request's id, an array of 200 one-letter names.
        EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 5), bytes({0x05, 0x01, id, 0x98, 200}));
        // Five bytes of header, then two for each name, the length byte and the letter: 405 in
        // all.
        EXPECT_EQ(sent[0].size(), 5U + 200 * 2);
    }
}

TEST_F(JobsTest, ConnectionsWokenByAFanOutHandOutTheRestAndEachRunsOneJob)
{
    // Each proxy's connection thread is played by a thread that runs its jobs as they come,
    // so woken proxies claim jobs for others while the worker is still handing them out.
    constexpr std::size_t connections = 16;
    // The test thread plays this proxy itself, which is why the loops below begin at 1.
    auto requester = makeProxy();
    std::vector<std::shared_ptr<Proxy>> proxies {requester};
    for (std::size_t i = 1; i < connections; ++i)
        proxies.push_back(makeProxy());
    std::atomic<bool> answered {false};
    // Declared after the flag and the proxies, so the threads are joined before what they use is
    // destroyed.
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < connections; ++i) {
        threads.emplace_back([&answered, proxy = proxies[i]] {
            while (!answered.load())
                proxy->runJobs();
        });
    }
    // Nothing here holds the context once start() returns; the jobs have to keep it alive until
    // the answer.
    std::make_shared<GetServerInfoContext>(requestedBy(requester, 9), proxies)->start();
    FakePort port;
    std::vector<Bytes> sent;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each round also runs the requester's own job, without which the count would never be
    // complete.
    while (sent.empty() && std::chrono::steady_clock::now() < deadline)
        sent = runAndSend(*requester, port);
    // Set before the fatal check: if that returned early with the flag still false, joining the
    // threads would hang.
    answered = true;
    ASSERT_EQ(sent.size(), 1U) << "no answer within 10 s";
    // An array of 16 empty names: no proxy was skipped, none reported twice.
    Bytes expected = bytes({0x05, 0x01, 0x09, 0x90});
    // 0x90 is an array of 16 and 0x60 an empty text, so the answer is 4 + 16 = 20 bytes.
    expected.insert(expected.end(), connections, std::byte {0x60});
    EXPECT_EQ(sent.front(), expected);
}

TEST_F(JobsTest, RequestsThatArriveDuringAFanOutShareTheNextOne)
{
    auto first = makeProxy();
    auto second = makeProxy();
    auto third = makeProxy();
    auto& fanOuts = application_.serverInfoFanOuts();
    // Nobody is listed: a fan-out's answers go out at once, but it is over for the worker
    // only when its finish job runs.
    fanOuts.request({1, first});
    // The first request has a fan-out under way, so this one and the next wait for it to finish.
    fanOuts.request({2, second});
    fanOuts.request({3, third});
    FakePort firstPort;
    FakePort secondPort;
    FakePort thirdPort;
    EXPECT_EQ(
        runAndSend(*first, firstPort), (std::vector<Bytes> {bytes({0x05, 0x01, 0x01, 0x80})}));
    EXPECT_TRUE(runAndSend(*second, secondPort).empty()) << "a fan-out of its own";
    EXPECT_TRUE(runAndSend(*third, thirdPort).empty()) << "a fan-out of its own";
    // Plays the finish job. It starts one fan-out for both waiting requests, and each gets an
    // answer with its own id.
    fanOuts.finished();
    EXPECT_EQ(
        runAndSend(*second, secondPort), (std::vector<Bytes> {bytes({0x05, 0x01, 0x02, 0x80})}));
    EXPECT_EQ(
        runAndSend(*third, thirdPort), (std::vector<Bytes> {bytes({0x05, 0x01, 0x03, 0x80})}));
    // Ends the shared fan-out with nobody waiting, so the next request starts at once.
    fanOuts.finished();
    fanOuts.request({4, first});
    EXPECT_EQ(runAndSend(*first, firstPort).back(), bytes({0x05, 0x01, 0x04, 0x80}))
        << "no fan-out under way, and the request waited";
}

TEST_F(JobsTest, RequestWithoutAnyConnectionIsAnsweredWithAnEmptyList)
{
    auto requester = makeProxy();
    // Runs on the test's thread. makeProxy() does not list the proxy with the application, so
    // there is no connection to report and the request has to complete by itself.
    GetServerInfoRequest(3, requester).run();
    FakePort port;
    EXPECT_EQ(runAndSend(*requester, port), (std::vector<Bytes> {bytes({0x05, 0x01, 0x03, 0x80})}));
}

TEST_F(JobsTest, ConnectionJobsOfAnEndedConnectionAreAbandonedAndStillCounted)
{
    auto requester = makeProxy();
    auto ended = makeProxy();
    auto context = std::make_shared<GetServerInfoContext>(requestedBy(requester, 1));
    context->expect(2);
    ended->postJob(std::make_unique<GetConnectionInfo>(context));
    ended->connectionEnded();
    // One job was queued when the connection ended, this one comes after. Both have to count as
    // drops, or the expected two are never reached and the requester gets no answer.
    ended->postJob(std::make_unique<GetConnectionInfo>(context));
    FakePort port;
    EXPECT_EQ(runAndSend(*requester, port), (std::vector<Bytes> {bytes({0x05, 0x01, 0x01, 0x80})}));
}

TEST_F(JobsTest, ConnectionStillInItsHandshakeReportsNothingAtOnce)
{
    auto requester = makeProxy();
    // Built without openJobs(), so it is still in its handshake.
    auto handshaking = std::make_shared<Proxy>(application_, chrono::now);
    auto context = std::make_shared<GetServerInfoContext>(requestedBy(requester, 2));
    context->expect(2);
    handshaking->postJob(std::make_unique<GetConnectionInfo>(context));
    requester->postJob(std::make_unique<GetConnectionInfo>(context));
    FakePort port;
    // The array holds one empty name, the requester's own; the handshaking connection counted but
    // added nothing.
    EXPECT_EQ(runAndSend(*requester, port),
        (std::vector<Bytes> {bytes({0x05, 0x01, 0x02, 0x81, 0x60})}));

    // Opening after the end does not reopen the queue.
    handshaking->connectionEnded();
    handshaking->openJobs();
    auto late = std::make_shared<GetServerInfoContext>(requestedBy(requester, 3));
    late->expect(1);
    // Had the queue reopened, this job would sit in it unrun, and the newest message would still
    // be the answer to request 2.
    handshaking->postJob(std::make_unique<GetConnectionInfo>(late));
    EXPECT_EQ(runAndSend(*requester, port).back(), bytes({0x05, 0x01, 0x03, 0x80}));
}

TEST_F(JobsTest, AnswerLargerThanAPacketIsNullInsteadOfAPartialList)
{
    auto requester = makeProxy();
    // 33,000 names of 255 bytes: more than the largest packet.
    std::vector<ConnectionInfo> infos(33'000, ConnectionInfo {std::string(255, 'n')});
    requester->postJob(std::make_unique<GetServerInfoResponse>(
        9, std::make_shared<const std::vector<ConnectionInfo>>(std::move(infos))));
    FakePort port;
    // Each name takes 257 bytes with its two-byte header, about 8.5 million in all. F6 is null:
    // the request is still answered, and a client cannot take a cut list for a complete one.
    EXPECT_EQ(runAndSend(*requester, port), (std::vector<Bytes> {bytes({0x05, 0x01, 0x09, 0xF6})}));
}

TEST_F(JobsTest, RequesterWhoseOwnQueueClosesCompletesWithoutDeadlock)
{
    // Abandoning its own GetConnectionInfo completes the request, whose response goes back
    // to the same, now closed, queue.
    auto requester = makeProxy();
    auto context = std::make_shared<GetServerInfoContext>(requestedBy(requester, 1));
    context->expect(1);
    requester->postJob(std::make_unique<GetConnectionInfo>(context));
    // The response is posted to this proxy from inside this call. A lock on the queue held while
    // jobs are abandoned would block here.
    requester->connectionEnded();
    FakePort port;
    EXPECT_TRUE(runAndSend(*requester, port).empty());
}

TEST_F(JobsTest, ResponseForARequesterThatIsGoneIsDropped)
{
    auto requester = makeProxy();
    auto context = std::make_shared<GetServerInfoContext>(requestedBy(requester, 1));
    context->expect(1);
    requester.reset();
    // No port is left to read from; the test passes if this last report simply returns.
    context->addConnectionInfo({"late"});
}

class PingTest : public JobsTest {
protected:
    // Has to differ from the default Uuid, under which the unrelated client is registered.
    const core::Uuid uuid_ {core::Uuid::Bytes {7}};
};

TEST_F(PingTest, RegisteredConnectionsAreEachPingedAndTheLastFinishCompletes)
{
    auto answering = makeProxy();
    auto ending = makeProxy();
    auto other = makeProxy();
    auto answeringRegistration = application_.registerClient(uuid_, answering);
    auto endingRegistration = application_.registerClient(uuid_, ending);
    auto otherRegistration = application_.registerClient(core::Uuid(), other);

    // The future becomes ready when the last of the pings has finished, whether by an answer or by
    // the end of its connection.
    auto completion = multicastPing(application_.proxiesForClient(uuid_));

    FakePort answeringPort;
    EXPECT_EQ(
        runAndSend(*answering, answeringPort), (std::vector<Bytes> {bytes({0x06, 0x00, 0x00})}));
    FakePort otherPort;
    EXPECT_TRUE(runAndSend(*other, otherPort).empty()) << "another UUID was pinged";

    // A response to command 6 with id 0, the id the ping was sent with, followed by a three-byte
    // text.
    answeringPort.deliver(bytes({0x06, 0x01, 0x00, 0x63, 'a', 'n', 'y'}));
    answering->receiveAndDispatch(answeringPort);
    // A wait of zero only looks at the state: one of the two pings is still open.
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The second pinged connection ends with its ping still queued.
    ending->connectionEnded();
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(PingTest, PingOfAConnectionThatEndsBeforeTheAnswerIsFinishedByItsHandler)
{
    auto pinged = makeProxy();
    auto registration = application_.registerClient(uuid_, pinged);
    auto completion = multicastPing(application_.proxiesForClient(uuid_));
    FakePort port;
    // The ping has to be sent first, so that its job is done and only the handler waiting for the
    // answer can finish it.
    ASSERT_EQ(runAndSend(*pinged, port).size(), 1U);
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    pinged->connectionEnded();
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(PingTest, ClientWithoutEarlierConnectionsPingsNobody)
{
    auto completion = multicastPing(application_.proxiesForClient(uuid_));
    // With nothing to ping no finish will ever come, so the future has to be ready from the start
    // or its caller would wait forever.
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

} // namespace
} // namespace vardune::server
