#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct MHD_Daemon;

namespace vardune::app {

struct HttpRequest {
    std::string_view path;
    // The value of a query argument, empty when the request has none of that name.
    std::function<std::optional<std::string_view>(const char* name)> argument;
};

struct HttpResponse {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

// What the listener's clients may take, together, whatever they send.
struct HttpBounds {
    // Open connections; while they are all taken, further ones wait in the listening
    // socket's backlog.
    unsigned connections = 16;
    // The request line and headers of one request (a larger one gets 431 or 414 and is
    // closed); the response's headers come out of the same memory.
    std::size_t requestBytes = 16 * 1024;
    // A connection that neither sends nor receives for this long is closed.
    std::chrono::seconds idleTimeout {5};
};

// A plain HTTP/1.1 listener that answers GET and HEAD requests through one handler. Every
// connection is served by one thread of the listener's own, which polls all of them:
// a silent or slow client holds one of its bounded connections and no thread.
//
// The handler runs on that thread, one request at a time; it must not throw (a failure is
// answered with 500) and must not wait for anything that waits for the listener.
class HttpListener {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Listens on the IPv4 address (dotted decimal) and port (0: one the system chooses)
    // and serves from then on. Throws std::runtime_error when it cannot listen.
    HttpListener(const std::string& address, std::uint16_t port, const HttpBounds& bounds,
        Handler handler);

    // Closes the listener and every connection at once, and joins its thread.
    ~HttpListener() = default;

    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    struct StopDaemon {
        void operator()(MHD_Daemon* daemon) const noexcept;
    };

    Handler handler_;
    std::unique_ptr<MHD_Daemon, StopDaemon> daemon_;
    std::uint16_t port_ = 0;
};

} // namespace vardune::app
