#pragma once

#include "messaging/message_dispatcher.h"

#include <cstddef>
#include <span>

namespace vardune::server {

class Proxy;

// A response handler of the server: it is registered on the dispatcher of `proxy` and
// never outlives it, so it holds a plain reference. Runs on that proxy's thread.
class ResponseHandler : public messaging::InternalResponseHandler {
public:
    ResponseHandler(chrono::Ticks timeout, Proxy& proxy) noexcept
        : InternalResponseHandler(timeout)
        , proxy_(proxy)
    {
    }

    void handleResponse(std::span<const std::byte> body) final { handleResponse(proxy_, body); }
    void abandon() final { abandon(proxy_); }

    virtual void handleResponse(Proxy& proxy, std::span<const std::byte> body) = 0;
    virtual void abandon(Proxy& proxy) = 0;

private:
    Proxy& proxy_;
};

} // namespace vardune::server
