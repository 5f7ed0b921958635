#include "server/server_info_jobs.h"

#include "app/application.h"
#include "messaging/framing.h"
#include "server/commands.h"
#include "server/proxy.h"
#include "utils/cbor.h"

namespace vardune::server {

void GetServerInfoContext::expect(std::size_t count)
{
    if (count == 0) {
        finish(std::make_unique<GetServerInfoResponse>(requestId_, std::vector<ConnectionInfo>()));
        return;
    }
    std::lock_guard lock(mutex_);
    pendingCount_ = count;
    connectionInfos_.reserve(count);
}

void GetServerInfoContext::addConnectionInfo(ConnectionInfo&& info)
{
    report(&info);
}

void GetServerInfoContext::dropConnectionInfo()
{
    report(nullptr);
}

void GetServerInfoContext::report(ConnectionInfo* info)
{
    std::unique_ptr<GetServerInfoResponse> response;
    {
        std::lock_guard lock(mutex_);
        if (info != nullptr)
            connectionInfos_.push_back(std::move(*info));
        if (--pendingCount_ != 0)
            return;
        response = std::make_unique<GetServerInfoResponse>(requestId_, connectionInfos_);
    }
    finish(std::move(response));
}

void GetServerInfoContext::finish(std::unique_ptr<GetServerInfoResponse> response)
{
    if (auto requester = requester_.lock())
        requester->postJob(std::move(response));
}

GetServerInfoRequest::GetServerInfoRequest(std::uint64_t requestId, std::weak_ptr<Proxy> requester)
    : context_(std::make_shared<GetServerInfoContext>(requestId, std::move(requester)))
{
}

void GetServerInfoRequest::run()
{
    auto proxies = app::Application::instance().allProxies();
    context_->expect(proxies.size());
    for (const auto& proxy : proxies)
        proxy->postJob(std::make_unique<GetConnectionInfo>(context_));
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
    message.encoder().write(cbor::Array {connectionInfos_.size()});
    for (const auto& info : connectionInfos_)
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
