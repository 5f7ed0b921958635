#pragma once

#include "server/connection_job_base.h"
#include "server/response_handler.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace vardune::server {

// Counts the pings of one multicast ping; the last one to finish fulfils the promise on
// which the new connection waits. Every ping finishes exactly once: answered, or abandoned
// (at posting, in the queue, or with its handler at the pinged connection's teardown).
class MulticastPingContext {
public:
    // The waiter is woken (Proxy::wakeUp) once the pings are finished, after the promise is
    // fulfilled, so that it can wait on its wake-up signal and serve its own jobs meanwhile.
    explicit MulticastPingContext(std::weak_ptr<Proxy> waiter = {}) noexcept
        : waiter_(std::move(waiter))
    {
    }

    std::future<void> completion() { return completion_.get_future(); }

    // Sets the number of pings; must run before the first Ping is posted. With none, the
    // promise is fulfilled at once.
    void expect(std::size_t count);
    void pingFinished();

private:
    void complete();

    std::weak_ptr<Proxy> waiter_;
    std::promise<void> completion_;
    std::atomic<std::uint64_t> pendingCount_ {0};
};

// Sends a Ping to each of the proxies (the connections registered under one client UUID) from
// the calling thread. The future is ready once every ping was answered or its connection
// ended, at once when there are none; the waiter, if given, is woken then.
std::future<void> multicastPing(
    const std::vector<std::shared_ptr<Proxy>>& proxies, std::weak_ptr<Proxy> waiter = {});

// Connection job: sends one ping request on the pinged connection.
class Ping : public ConnectionJobBase {
public:
    explicit Ping(std::shared_ptr<MulticastPingContext> context) noexcept
        : context_(std::move(context))
    {
    }

    void run(Proxy& proxy) override;
    void abandon(Proxy&) override { context_->pingFinished(); }

private:
    std::shared_ptr<MulticastPingContext> context_;
};

// Waits for the answer to one ping; an answer with any body and an abandonment both
// finish the ping. Not answering within the timeout ends the pinged connection.
class PingResponseHandler : public ResponseHandler {
public:
    PingResponseHandler(Proxy& proxy, std::shared_ptr<MulticastPingContext> context);

    using ResponseHandler::abandon;
    using ResponseHandler::handleResponse;

    void handleResponse(Proxy&, std::span<const std::byte>) override { context_->pingFinished(); }
    void abandon(Proxy&) override { context_->pingFinished(); }

private:
    std::shared_ptr<MulticastPingContext> context_;
};

} // namespace vardune::server
