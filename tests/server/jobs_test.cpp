#include "app/application.h"
#include "messaging/packet_port.h"
#include "server/ping_jobs.h"
#include "server/proxy.h"
#include "server/server_info_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace vardune::server {
namespace {

using Bytes = std::vector<std::byte>;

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
        return std::exchange(incoming_, std::nullopt);
    }
    void assignPacket(tools::RawVector<std::byte>&& payload) override
    {
        sent.emplace_back(payload.begin(), payload.end());
    }
    bool isIdle() const override { return true; }

    void deliver(const Bytes& payload) { incoming_ = tools::RawVector<std::byte>(payload); }

    std::vector<Bytes> sent;

private:
    std::optional<tools::RawVector<std::byte>> incoming_;
};

// Proxies whose connection threads never start: the test plays the connection thread of a
// client that has completed its handshake.
class JobsTest : public ::testing::Test {
protected:
    std::shared_ptr<Proxy> makeProxy()
    {
        auto proxy = std::make_shared<Proxy>(application_);
        proxy->openJobs();
        return proxy;
    }

    // Runs the proxy's jobs and returns the messages they queued, in order.
    static std::vector<Bytes> runAndSend(Proxy& proxy, FakePort& port)
    {
        proxy.runJobs();
        for (;;) {
            const auto before = port.sent.size();
            proxy.sendNextQueued(port);
            if (port.sent.size() == before)
                return port.sent;
        }
    }

    app::CommandLine commandLine_;
    app::Application application_ {commandLine_};
};

TEST_F(JobsTest, ServerInfoResponseHoldsTheReportedNamesInReportOrder)
{
    auto requester = makeProxy();
    auto context = std::make_shared<GetServerInfoContext>(7, requester);
    context->expect(3);
    context->addConnectionInfo({"b"});
    context->dropConnectionInfo();
    FakePort port;
    EXPECT_TRUE(runAndSend(*requester, port).empty()) << "answered before the last report";
    context->addConnectionInfo({"a"});
    EXPECT_EQ(runAndSend(*requester, port),
        (std::vector<Bytes> {bytes({0x05, 0x01, 0x07, 0x82, 0x61, 'b', 0x61, 'a'})}));
}

TEST_F(JobsTest, RequestWithoutAnyConnectionIsAnsweredWithAnEmptyList)
{
    auto requester = makeProxy();
    GetServerInfoRequest(3, requester).run();
    FakePort port;
    EXPECT_EQ(runAndSend(*requester, port), (std::vector<Bytes> {bytes({0x05, 0x01, 0x03, 0x80})}));
}

TEST_F(JobsTest, ConnectionJobsOfAnEndedConnectionAreAbandonedAndStillCounted)
{
    auto requester = makeProxy();
    auto ended = makeProxy();
    auto context = std::make_shared<GetServerInfoContext>(1, requester);
    context->expect(2);
    ended->postJob(std::make_unique<GetConnectionInfo>(context));
    ended->connectionEnded();
    ended->postJob(std::make_unique<GetConnectionInfo>(context));
    FakePort port;
    EXPECT_EQ(runAndSend(*requester, port), (std::vector<Bytes> {bytes({0x05, 0x01, 0x01, 0x80})}));
}

TEST_F(JobsTest, ConnectionStillInItsHandshakeReportsNothingAtOnce)
{
    auto requester = makeProxy();
    auto handshaking = std::make_shared<Proxy>(application_);
    auto context = std::make_shared<GetServerInfoContext>(2, requester);
    context->expect(2);
    handshaking->postJob(std::make_unique<GetConnectionInfo>(context));
    requester->postJob(std::make_unique<GetConnectionInfo>(context));
    FakePort port;
    EXPECT_EQ(runAndSend(*requester, port),
        (std::vector<Bytes> {bytes({0x05, 0x01, 0x02, 0x81, 0x60})}));

    // Opening after the end does not reopen the queue.
    handshaking->connectionEnded();
    handshaking->openJobs();
    auto late = std::make_shared<GetServerInfoContext>(3, requester);
    late->expect(1);
    handshaking->postJob(std::make_unique<GetConnectionInfo>(late));
    EXPECT_EQ(runAndSend(*requester, port).back(), bytes({0x05, 0x01, 0x03, 0x80}));
}

TEST_F(JobsTest, AnswerLargerThanAPacketIsNullInsteadOfAPartialList)
{
    auto requester = makeProxy();
    // 33,000 names of 255 bytes: more than the largest packet.
    std::vector<ConnectionInfo> infos(33'000, ConnectionInfo {std::string(255, 'n')});
    requester->postJob(std::make_unique<GetServerInfoResponse>(9, std::move(infos)));
    FakePort port;
    EXPECT_EQ(runAndSend(*requester, port), (std::vector<Bytes> {bytes({0x05, 0x01, 0x09, 0xF6})}));
}

TEST_F(JobsTest, RequesterWhoseOwnQueueClosesCompletesWithoutDeadlock)
{
    // Abandoning its own GetConnectionInfo completes the request, whose response goes back
    // to the same, now closed, queue.
    auto requester = makeProxy();
    auto context = std::make_shared<GetServerInfoContext>(1, requester);
    context->expect(1);
    requester->postJob(std::make_unique<GetConnectionInfo>(context));
    requester->connectionEnded();
    FakePort port;
    EXPECT_TRUE(runAndSend(*requester, port).empty());
}

TEST_F(JobsTest, ResponseForARequesterThatIsGoneIsDropped)
{
    auto requester = makeProxy();
    auto context = std::make_shared<GetServerInfoContext>(1, requester);
    context->expect(1);
    requester.reset();
    context->addConnectionInfo({"late"});
}

class PingTest : public JobsTest {
protected:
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

    auto context = std::make_shared<MulticastPingContext>();
    auto completion = context->completion();
    MulticastPing(uuid_, std::move(context)).run();

    FakePort answeringPort;
    EXPECT_EQ(
        runAndSend(*answering, answeringPort), (std::vector<Bytes> {bytes({0x06, 0x00, 0x00})}));
    FakePort otherPort;
    EXPECT_TRUE(runAndSend(*other, otherPort).empty()) << "another UUID was pinged";

    answeringPort.deliver(bytes({0x06, 0x01, 0x00, 0x63, 'a', 'n', 'y'}));
    answering->receiveAndDispatch(answeringPort);
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The second pinged connection ends with its ping still queued.
    ending->connectionEnded();
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(PingTest, PingOfAConnectionThatEndsBeforeTheAnswerIsFinishedByItsHandler)
{
    auto pinged = makeProxy();
    auto registration = application_.registerClient(uuid_, pinged);
    auto context = std::make_shared<MulticastPingContext>();
    auto completion = context->completion();
    MulticastPing(uuid_, std::move(context)).run();
    FakePort port;
    ASSERT_EQ(runAndSend(*pinged, port).size(), 1U);
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    pinged->connectionEnded();
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(PingTest, ClientWithoutEarlierConnectionsPingsNobody)
{
    auto context = std::make_shared<MulticastPingContext>();
    auto completion = context->completion();
    MulticastPing(uuid_, std::move(context)).run();
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(PingTest, DroppedMulticastPingBreaksThePromise)
{
    auto context = std::make_shared<MulticastPingContext>();
    auto completion = context->completion();
    {
        MulticastPing unrun(uuid_, std::move(context));
        unrun.abandon();
    }
    EXPECT_THROW(completion.get(), std::future_error);
}

} // namespace
} // namespace vardune::server
