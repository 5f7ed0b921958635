/*
 * Gathers the client names of the connected proxies and answers the clients that asked for them. A
 * request reaches the worker, which starts a fan-out or keeps the request for the next one. The
 * fan-out posts a job to each proxy, and the last report posts the answers to the requesters'
 * connections and a closing job to the worker, which may start the next batch.
 */
#include "server/server_info_jobs.h"

#include "app/application.h"
#include "messaging/framing.h"
#include "server/commands.h"
#include "server/proxy.h"
#include "utils/codec/cbor.h"

#include <utility>

namespace vardune::server {

namespace {

// How many further proxies each woken connection thread hands their jobs before it runs its
// own: two makes the wake-ups a tree that both cores grow, and keeps each thread's detour short.
constexpr std::size_t wakeUpsPassedOn = 2;

} // namespace

void GetServerInfoContext::start()
{
    // Comes first because a proxy with a closed queue abandons the job within postJob, so a report
    // can arrive before the first post returns.
    expect(proxies_.size());
    while (postNext()) { }
}

void GetServerInfoContext::help(std::size_t count)
{
    for (std::size_t i = 0; i < count && postNext(); ++i) { }
}

void GetServerInfoContext::expect(std::size_t count)
{
    if (count == 0) {
        finish();
        return;
    }
    slots_.resize(count);
    pending_.store(count, std::memory_order_relaxed);
}

bool GetServerInfoContext::postNext()
{
    if (nextProxy_.load(std::memory_order_relaxed) >= proxies_.size())
        return false;
    // Made before the claim: a proxy claimed is never left without its report.
    auto job = std::make_unique<GetConnectionInfo>(shared_from_this());
    const std::size_t next = nextProxy_.fetch_add(1, std::memory_order_relaxed);
    // Two threads can both pass the check above with one proxy left: of 5 proxies, one claims
    // index 4, the other gets 5 and destroys its unposted job, which reports nothing.
    if (next >= proxies_.size())
        return false;
    proxies_[next]->postJob(std::move(job));
    return true;
}

void GetServerInfoContext::addConnectionInfo(ConnectionInfo&& info)
{
    slots_[claimed_.fetch_add(1, std::memory_order_relaxed)] = std::move(info);
    reported();
}

void GetServerInfoContext::dropConnectionInfo()
{
    reported();
}

void GetServerInfoContext::reported()
{
    // fetch_sub returns the count before the subtraction, so 1 marks the last report.
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        finish();
    }
}

void GetServerInfoContext::finish()
{
    // Abandoned jobs claim no slot, so the filled slots come first: 5 proxies with 2 abandoned
    // leave 3 names, in the order they were claimed.
    slots_.resize(claimed_.load(std::memory_order_relaxed));
    const auto infos = std::make_shared<const std::vector<ConnectionInfo>>(std::move(slots_));
    for (const ServerInfoRequester& requester : requesters_) {
        if (auto proxy = requester.proxy.lock()) {
            proxy->postJob(std::make_unique<GetServerInfoResponse>(requester.requestId, infos));
        }
    }
    // Posted rather than called: the last report may run on a connection thread, and the fan-outs'
    // state belongs to the worker.
    app::Application::instance().postJob(std::make_unique<ServerInfoFanOutFinished>());
}

void ServerInfoFanOuts::request(ServerInfoRequester requester)
{
    waiting_.push_back(std::move(requester));
    if (!underWay_) {
        start();
    }
}

void ServerInfoFanOuts::finished()
{
    underWay_ = false;
    if (!waiting_.empty()) {
        start();
    }
}

void ServerInfoFanOuts::start()
{
    underWay_ = true;
    std::make_shared<GetServerInfoContext>(
        std::exchange(waiting_, {}), app::Application::instance().allProxies())
        ->start();
}

void GetServerInfoRequest::run()
{
    app::Application::instance().serverInfoFanOuts().request(std::move(requester_));
}

void ServerInfoFanOutFinished::run()
{
    app::Application::instance().serverInfoFanOuts().finished();
}

void GetConnectionInfo::run(Proxy& proxy)
{
    context_->help(wakeUpsPassedOn);
    context_->addConnectionInfo(proxy.connectionInfo());
}

void GetConnectionInfo::abandon(Proxy&)
{
    // Takes no slot and hands out no further jobs; the worker's loop still reaches the remaining
    // proxies.
    context_->dropConnectionInfo();
}

void GetServerInfoResponse::run(Proxy& proxy)
{
    auto message = proxy.startResponse(serverInfoCommand, requestId_);
    message.encoder().write(cbor::Array {connectionInfos_->size()});
    for (const auto& info : *connectionInfos_)
        message.encoder().writeStringValue(info.clientName);
    if (message.size() > messaging::maxPacketSize) {
        // Never a partial list: the requester learns that the list does not fit a packet,
        // and keeps its connection.
        message = proxy.startResponse(serverInfoCommand, requestId_);
        message.encoder().write(cbor::NullTag {});
    }
    proxy.sendMessage(std::move(message), nullptr);
    // Lets the main loop start the next held request in the same pass, since it runs jobs before
    // startServerInfo.
    proxy.serverInfoAnswered();
}

} // namespace vardune::server
