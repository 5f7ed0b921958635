#pragma once

#include "server/connection_info.h"
#include "server/connection_job_base.h"
#include "server/worker_job_base.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vardune::server {

class Proxy;
class GetServerInfoResponse;

// Collects the connection information of one server-information request. Every
// GetConnectionInfo reports once, by running or by being abandoned; the last report posts
// the response to the requester. Shared by the request job and its connection jobs and
// destroyed on whichever thread releases it last.
class GetServerInfoContext {
public:
    GetServerInfoContext(std::uint64_t requestId, std::weak_ptr<Proxy> requester) noexcept
        : requestId_(requestId)
        , requester_(std::move(requester))
    {
    }

    // Sets the number of reports to wait for; must run before the first connection job is
    // posted. With none to wait for, the response goes out at once.
    void expect(std::size_t count);

    void addConnectionInfo(ConnectionInfo&& info);
    void dropConnectionInfo();

private:
    void report(ConnectionInfo* info);
    // Hands the response to the requester, if it still exists. Called without the mutex:
    // the requester's queue lock is never taken under it.
    void finish(std::unique_ptr<GetServerInfoResponse> response);

    const std::uint64_t requestId_;
    const std::weak_ptr<Proxy> requester_;
    std::mutex mutex_;
    std::vector<ConnectionInfo> connectionInfos_; // guarded by mutex_
    std::uint64_t pendingCount_ = 0; // guarded by mutex_
};

// Worker job: asks every live connection for its information.
class GetServerInfoRequest : public WorkerJobBase {
public:
    GetServerInfoRequest(std::uint64_t requestId, std::weak_ptr<Proxy> requester);

    void run() override;
    // Nothing to do: dropping the job releases the context, and no response is sent.
    void abandon() override { }

private:
    std::shared_ptr<GetServerInfoContext> context_;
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

// Connection job on the requester: queues the server-information response.
class GetServerInfoResponse : public ConnectionJobBase {
public:
    GetServerInfoResponse(std::uint64_t requestId, std::vector<ConnectionInfo> infos) noexcept
        : requestId_(requestId)
        , connectionInfos_(std::move(infos))
    {
    }

    void run(Proxy& proxy) override;
    void abandon(Proxy&) override { }

private:
    std::uint64_t requestId_;
    std::vector<ConnectionInfo> connectionInfos_;
};

} // namespace vardune::server
