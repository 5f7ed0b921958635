/*
 * Pings several connections at once: one job per proxy sends the request, and all share a context
 * whose countdown completes a single future.
 */
#include "server/ping_jobs.h"

#include "server/commands.h"
#include "server/proxy.h"

namespace vardune::server {

void MulticastPingContext::expect(std::size_t count)
{
    if (count == 0)
        complete();
    else
        pendingCount_.store(count);
}

void MulticastPingContext::pingFinished()
{
    // fetch_sub returns the old value: of 3 pings, the one that sees 1 is last.
    if (pendingCount_.fetch_sub(1) == 1)
        complete();
}

void MulticastPingContext::complete()
{
    // Ready before the wake-up, or the woken waiter could find it unready and wait again.
    completion_.set_value();
    if (auto waiter = waiter_.lock())
        waiter->wakeUp();
}

std::future<void> multicastPing(
    const std::vector<std::shared_ptr<Proxy>>& proxies, std::weak_ptr<Proxy> waiter)
{
    auto context = std::make_shared<MulticastPingContext>(std::move(waiter));
    auto completion = context->completion();
    // Set before posting, as a ping may finish during the loop.
    context->expect(proxies.size());
    for (const auto& proxy : proxies)
        proxy->postJob(std::make_unique<Ping>(context));
    return completion;
}

void Ping::run(Proxy& proxy)
{
    auto message = proxy.startRequest(pingCommand);
    proxy.sendMessage(std::move(message), std::make_unique<PingResponseHandler>(proxy, context_));
}

PingResponseHandler::PingResponseHandler(
    Proxy& proxy, std::shared_ptr<MulticastPingContext> context)
    : ResponseHandler(pingTimeout, proxy)
    , context_(std::move(context))
{
}

} // namespace vardune::server
