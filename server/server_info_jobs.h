#pragma once

#include "server/connection_info.h"
#include "server/connection_job_base.h"
#include "server/worker_job_base.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vardune::server {

class Proxy;

// A server-information request: its id and the connection that asked. The reference is weak,
// so that a pending request keeps no ended connection alive.
struct ServerInfoRequester {
    std::uint64_t requestId = 0;
    std::weak_ptr<Proxy> proxy;
};

// The names one fan-out collected, shared by every answer made from them.
using SharedConnectionInfos = std::shared_ptr<const std::vector<ConnectionInfo>>;

// One fan-out: hands a GetConnectionInfo to every proxy of its snapshot and collects their
// connection information for its requesters. Every GetConnectionInfo reports once, by running
// or by being abandoned. A report takes no lock: it claims the next slot from an atomic count;
// the last report hands the list to every requester and tells the worker that the fan-out is
// over. Shared by the fan-out's jobs and destroyed on whichever thread releases it last.
//
// The proxies are handed their jobs by the worker and by the connection threads the fan-out
// has woken: each claims the next proxy from an atomic count. A woken thread is running
// already, so the wake-ups it sends cost no extra switch of the worker, and both cores wake
// threads. The worker goes on until every proxy is claimed, so a busy connection thread
// delays no other's job.
class GetServerInfoContext : public std::enable_shared_from_this<GetServerInfoContext> {
public:
    explicit GetServerInfoContext(std::vector<ServerInfoRequester> requesters,
        std::vector<std::shared_ptr<Proxy>> proxies = {}) noexcept
        : requesters_(std::move(requesters))
        , proxies_(std::move(proxies))
    {
    }

    // Expects a report from every proxy and hands out the jobs until each has one. Worker
    // thread, once.
    void start();
    // Hands out up to `count` further jobs. A connection thread, from one of the fan-out's
    // jobs.
    void help(std::size_t count);

    // Sets the number of reports to wait for; must run before the first connection job is
    // posted. With none to wait for, the answers go out at once.
    void expect(std::size_t count);

    void addConnectionInfo(ConnectionInfo&& info);
    void dropConnectionInfo();

private:
    // Hands the next unclaimed proxy its job; false once every proxy has one.
    bool postNext();
    // Counts one report; the last one finishes.
    void reported();
    void finish();

    const std::vector<ServerInfoRequester> requesters_;
    const std::vector<std::shared_ptr<Proxy>> proxies_;
    std::atomic<std::size_t> nextProxy_ {0};
    // Sized by expect; a slot is written only by the report that claimed it, and read by the
    // last report, which the count's release and acquire order after every other.
    std::vector<ConnectionInfo> slots_;
    std::atomic<std::size_t> claimed_ {0};
    std::atomic<std::size_t> pending_ {0};
};

// The server's server-information fan-outs, one at a time. Requests that arrive while one is
// under way share the next, so that any number of requests at once costs two fan-outs, and
// every answer holds the names collected after its request arrived. Worker thread only.
class ServerInfoFanOuts {
public:
    // Starts a fan-out for the requester, or enlists it for the next one.
    void request(ServerInfoRequester requester);
    // The fan-out under way is over: the next one starts if anyone waits for it.
    void finished();

private:
    void start();

    bool underWay_ = false;
    std::vector<ServerInfoRequester> waiting_;
};

// Worker job: one connection's server-information request.
class GetServerInfoRequest : public WorkerJobBase {
public:
    GetServerInfoRequest(std::uint64_t requestId, std::weak_ptr<Proxy> requester) noexcept
        : requester_ {requestId, std::move(requester)}
    {
    }

    void run() override;
    // Nothing to do: no answer is sent.
    void abandon() override { }

private:
    ServerInfoRequester requester_;
};

// Worker job, posted by the last report of a fan-out.
class ServerInfoFanOutFinished : public WorkerJobBase {
public:
    void run() override;
    void abandon() override { }
};

// Connection job: reports the proxy's information to the context.
class GetConnectionInfo : public ConnectionJobBase {
public:
    explicit GetConnectionInfo(std::shared_ptr<GetServerInfoContext> context) noexcept
        : context_(std::move(context))
    {
    }

    void run(Proxy& proxy) override;
    void abandon(Proxy& proxy) override;

private:
    std::shared_ptr<GetServerInfoContext> context_;
};

// Connection job on a requester: queues its server-information response.
class GetServerInfoResponse : public ConnectionJobBase {
public:
    GetServerInfoResponse(std::uint64_t requestId, SharedConnectionInfos infos) noexcept
        : requestId_(requestId)
        , connectionInfos_(std::move(infos))
    {
    }

    void run(Proxy& proxy) override;
    void abandon(Proxy&) override { }

private:
    std::uint64_t requestId_;
    SharedConnectionInfos connectionInfos_;
};

} // namespace vardune::server
