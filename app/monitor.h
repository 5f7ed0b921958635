#pragma once

#include "app/http_listener.h"
#include "config/server_config.h"

#include <cstdint>

namespace vardune::app {

class Application;

// The largest page of /connections, and the one given without "limit".
inline constexpr std::size_t maxConnectionsPage = 5000;
inline constexpr std::size_t defaultConnectionsPage = 1000;

// Answers, over plain HTTP, what the server holds: /metrics in the Prometheus text format,
// /connections as JSON (paged with "limit" and "offset"), /healthz (200 while the server
// serves, 503 once it stops). It reads what the application's counters and each connection
// publish, and never waits for a connection's thread.
//
// The application must outlive the monitor; destroy the monitor before anything it reads.
class Monitor {
public:
    // Listens at once; throws std::runtime_error when it cannot.
    Monitor(const Application& application, const config::MonitorConfig& config,
        const HttpBounds& bounds = {});

    std::uint16_t port() const noexcept { return listener_.port(); }

private:
    HttpResponse answer(const HttpRequest& request) const;
    HttpResponse metrics() const;
    HttpResponse connections(const HttpRequest& request) const;

    const Application& application_;
    HttpListener listener_;
};

} // namespace vardune::app
