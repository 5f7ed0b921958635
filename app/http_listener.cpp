#include "app/http_listener.h"

#include "utils/base/format.h"

#include <microhttpd.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace vardune::app {
namespace {

using ResponsePtr = std::unique_ptr<MHD_Response, decltype(&MHD_destroy_response)>;

MHD_Result queue(MHD_Connection* connection, const HttpResponse& response)
{
    // Copied: the connection sends it after the handler's string is gone.
    const ResponsePtr answer(MHD_create_response_from_buffer(response.body.size(),
                                 const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY),
        &MHD_destroy_response);
    if (!answer)
        return MHD_NO;
    MHD_add_response_header(
        answer.get(), MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    if (response.status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(answer.get(), MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return MHD_queue_response(connection, response.status, answer.get());
}

MHD_Result answer(void* listener, MHD_Connection* connection, const char* url,
    const char* method, const char*, const char*, std::size_t* uploadSize, void**)
{
    const auto& handler = *static_cast<const HttpListener::Handler*>(listener);
    // Answered at the first call, which comes with the headers: a body is never read.
    *uploadSize = 0;
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0
        && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return queue(connection, {.status = MHD_HTTP_METHOD_NOT_ALLOWED, .body = "GET only\n"});
    try {
        const HttpRequest request {url, [connection](const char* name) {
                                       const char* value = MHD_lookup_connection_value(
                                           connection, MHD_GET_ARGUMENT_KIND, name);
                                       return value == nullptr
                                           ? std::optional<std::string_view>()
                                           : std::optional<std::string_view>(value);
                                   }};
        return queue(connection, handler(request));
    } catch (...) {
        return queue(connection, {.status = MHD_HTTP_INTERNAL_SERVER_ERROR, .body = "failed\n"});
    }
}

} // namespace

void HttpListener::StopDaemon::operator()(MHD_Daemon* daemon) const noexcept
{
    MHD_stop_daemon(daemon);
}

HttpListener::HttpListener(const std::string& address, std::uint16_t port,
    const HttpBounds& bounds, Handler handler)
    : handler_(std::move(handler))
{
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        throw std::runtime_error(vformat("invalid monitor address \"{}\"", address));
    // One polling thread for every connection (epoll where there is one); MHD_USE_ITC lets
    // the stop wake it at once instead of at its next timeout.
    const unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC;
    MHD_OptionItem options[] = {
        {MHD_OPTION_SOCK_ADDR, 0, &where},
        {MHD_OPTION_CONNECTION_LIMIT, bounds.connections, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(bounds.requestBytes), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(bounds.idleTimeout.count()),
            nullptr},
#ifdef _WIN32
        // SO_EXCLUSIVEADDRUSE: there, address reuse would let another socket take the port.
        {MHD_OPTION_LISTENING_ADDRESS_REUSE, 0, nullptr},
#endif
        {MHD_OPTION_END, 0, nullptr},
    };
    errno = 0;
    daemon_.reset(MHD_start_daemon(flags, port, nullptr, nullptr, &answer, &handler_,
        MHD_OPTION_ARRAY, options, MHD_OPTION_END));
    if (!daemon_) {
        const int error = errno;
        throw std::runtime_error(vformat("failed to open the monitor on {}:{}{}{}", address, port,
            error == 0 ? "" : ": ", error == 0 ? "" : std::strerror(error)));
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_.get(), MHD_DAEMON_INFO_BIND_PORT);
    port_ = info == nullptr ? port : info->port;
}

} // namespace vardune::app
