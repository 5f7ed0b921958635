#include "server/server_info_jobs.h"

#include "app/application.h"
#include "messaging/framing.h"
#include "server/commands.h"
#include "server/proxy.h"
#include "utils/codec/cbor.h"

#include <utility>

namespace vardune::server {

void GetServerInfoContext::expect(std::size_t count)
{
    if (count == 0) {
        finish();
        return;
    }
    slots_.resize(count);
    pending_.store(count, std::memory_order_relaxed);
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
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        finish();
    }
}

void GetServerInfoContext::finish()
{
    slots_.resize(claimed_.load(std::memory_order_relaxed));
    const auto infos = std::make_shared<const std::vector<ConnectionInfo>>(std::move(slots_));
    for (const ServerInfoRequester& requester : requesters_) {
        if (auto proxy = requester.proxy.lock()) {
            proxy->postJob(std::make_unique<GetServerInfoResponse>(requester.requestId, infos));
        }
    }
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
    auto context = std::make_shared<GetServerInfoContext>(std::exchange(waiting_, {}));
    auto proxies = app::Application::instance().allProxies();
    context->expect(proxies.size());
    for (const auto& proxy : proxies) {
        proxy->postJob(std::make_unique<GetConnectionInfo>(context));
    }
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
    context_->addConnectionInfo(proxy.connectionInfo());
}

void GetConnectionInfo::abandon(Proxy&)
{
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
    proxy.serverInfoAnswered();
}

} // namespace vardune::server
