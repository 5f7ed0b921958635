#include "app/monitor.h"

#include "app/application.h"
#include "server/connection_counters.h"
#include "server/connection_status.h"
#include "server/proxy.h"
#include "utils/base/format.h"

#include <fmt/chrono.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vardune::app {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

ClientMetric sample(double value, MetricType type, std::vector<ClientMetric::Label> labels = {})
{
    ClientMetric metric;
    metric.label = std::move(labels);
    if (type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    return metric;
}

MetricFamily family(std::string name, std::string help, MetricType type, double value)
{
    return {std::move(name), std::move(help), type, {sample(value, type)}};
}

// "ENDED_PING_UNANSWERED" is cause="ping_unanswered".
std::string causeLabel(std::string_view field)
{
    std::string label(field.substr(field.find('_') + 1));
    std::transform(label.begin(), label.end(), label.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return label;
}

std::string uuidText(const core::Uuid& uuid)
{
    std::string text;
    const auto& bytes = uuid.bytes();
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10)
            text += '-';
        text += vformat("{:02x}", bytes[index]);
    }
    return text;
}

// A decimal count of the query; `fallback` when the argument is absent, none when it is not
// a count.
std::optional<std::size_t> countArgument(
    const HttpRequest& request, const char* name, std::size_t fallback)
{
    const auto text = request.argument(name);
    if (!text)
        return fallback;
    std::size_t value = 0;
    const auto* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    if (text->empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

HttpResponse badRequest(std::string text)
{
    return {.status = 400, .body = std::move(text) + "\n"};
}

} // namespace

Monitor::Monitor(
    const Application& application, const config::MonitorConfig& config, const HttpBounds& bounds)
    : application_(application)
    , listener_(config.address, config.port, bounds,
          [this](const HttpRequest& request) { return answer(request); })
{
}

HttpResponse Monitor::answer(const HttpRequest& request) const
{
    if (request.path == "/metrics")
        return metrics();
    if (request.path == "/connections")
        return connections(request);
    if (request.path == "/healthz") {
        if (application_.isStopping())
            return {.status = 503, .body = "stopping\n"};
        return {.body = "ok\n"};
    }
    return {.status = 404, .body = "not found: the paths are /metrics, /connections, /healthz\n"};
}

HttpResponse Monitor::metrics() const
{
    const auto& counters = application_.connectionCounters();
    const auto totals = counters.totals();
    const auto& requests = application_.requestCounters();
    const auto& memory = application_.packetMemory();

    MetricFamily ended {"corvane_connections_ended_total",
        "Connections ended since the start, by cause.", MetricType::Counter, {}};
    for (std::size_t cause = 0; cause < server::connectionEndCount; ++cause) {
        ended.metric.push_back(sample(static_cast<double>(totals.ended[cause]),
            MetricType::Counter,
            {{"cause", causeLabel(server::connectionEndNames[cause].field)}}));
    }
    auto endedBy = [&](server::ConnectionEnd cause) {
        return static_cast<double>(totals.ended[static_cast<std::size_t>(cause)]);
    };
    MetricFamily handshakes {"corvane_handshakes_failed_total",
        "Handshakes failed since the start: the TLS one, or the protocol one (failed or "
        "refused).",
        MetricType::Counter,
        {sample(endedBy(server::ConnectionEnd::TlsHandshakeFailed), MetricType::Counter,
             {{"handshake", "tls"}}),
            sample(endedBy(server::ConnectionEnd::HandshakeFailed), MetricType::Counter,
                {{"handshake", "protocol"}})}};
    const auto reloads = application_.reloadCounts();
    MetricFamily reloadFamily {"corvane_reloads_total",
        "Reloads of the configuration since the start, by outcome.", MetricType::Counter,
        {sample(static_cast<double>(reloads.done), MetricType::Counter, {{"outcome", "done"}}),
            sample(static_cast<double>(reloads.failed), MetricType::Counter,
                {{"outcome", "failed"}})}};
    const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
        application_.certificateValidity().notAfter.time_since_epoch());

    const std::vector<MetricFamily> families {
        {"corvane_build_info", "The server's version.", MetricType::Gauge,
            {sample(1, MetricType::Gauge, {{"version", CORVANE_VERSION}})}},
        family("corvane_clients_connected", "Clients connected (registered) now.",
            MetricType::Gauge, static_cast<double>(counters.connectedClients())),
        family("corvane_connections_accepted_total", "Connections accepted since the start.",
            MetricType::Counter, static_cast<double>(totals.accepted)),
        family("corvane_clients_registered_total",
            "Clients that finished their handshake since the start.", MetricType::Counter,
            static_cast<double>(totals.registered)),
        std::move(ended),
        std::move(handshakes),
        family("corvane_server_info_requests_total",
            "Server-information requests received since the start.", MetricType::Counter,
            static_cast<double>(requests.serverInfoRequests.load(std::memory_order_relaxed))),
        family("corvane_pings_sent_total",
            "Pings sent to earlier connections of a client that connected again.",
            MetricType::Counter,
            static_cast<double>(requests.pingsSent.load(std::memory_order_relaxed))),
        family("corvane_incomplete_packet_memory_bytes",
            "Memory held now by packets that are still arriving.", MetricType::Gauge,
            static_cast<double>(memory.claimed())),
        family("corvane_incomplete_packet_memory_limit_bytes",
            "The bound on memory held by packets that are still arriving.", MetricType::Gauge,
            static_cast<double>(memory.limit())),
        family("corvane_connection_threads", "Threads that serve connections, idle ones included.",
            MetricType::Gauge, static_cast<double>(application_.connectionThreadCount())),
        family("corvane_connection_limit",
            "The connections the process can hold, set by its open-file and thread limits.",
            MetricType::Gauge, static_cast<double>(application_.connectionLimit().value)),
        family("corvane_certificate_expiry_timestamp_seconds",
            "When the server certificate in use expires, in seconds since the epoch.",
            MetricType::Gauge, static_cast<double>(expiry.count())),
        std::move(reloadFamily),
    };
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, families);
    return {.contentType = "text/plain; version=0.0.4; charset=utf-8", .body = text.str()};
}

HttpResponse Monitor::connections(const HttpRequest& request) const
{
    const auto limit = countArgument(request, "limit", defaultConnectionsPage);
    if (!limit || *limit == 0 || *limit > maxConnectionsPage)
        return badRequest(vformat("limit must be a count from 1 to {}", maxConnectionsPage));
    const auto offset = countArgument(request, "offset", 0);
    if (!offset)
        return badRequest("offset must be a count");

    const auto proxies = application_.allProxies();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    json.StartObject();
    json.Key("total");
    json.Uint64(proxies.size());
    json.Key("offset");
    json.Uint64(*offset);
    json.Key("connections");
    json.StartArray();
    const std::size_t first = std::min(*offset, proxies.size());
    const std::size_t last = first + std::min(*limit, proxies.size() - first);
    for (std::size_t index = first; index < last; ++index) {
        const auto status = proxies[index]->status().view();
        json.StartObject();
        json.Key("clientName");
        if (status.clientName)
            json.String(status.clientName->c_str(),
                static_cast<rapidjson::SizeType>(status.clientName->size()));
        else
            json.Null();
        json.Key("clientUuid");
        if (status.clientUuid)
            json.String(uuidText(*status.clientUuid).c_str());
        else
            json.Null();
        json.Key("peerAddress");
        json.String(status.peerAddress.c_str());
        json.Key("connectedSince");
        json.String(vformat("{:%FT%TZ}",
            std::chrono::floor<std::chrono::seconds>(status.connectedSince))
                        .c_str());
        json.Key("bytesIn");
        json.Uint64(status.bytesIn);
        json.Key("bytesOut");
        json.Uint64(status.bytesOut);
        json.Key("state");
        const auto stage = server::connectionStageNames[static_cast<std::size_t>(status.stage)];
        json.String(stage.data(), static_cast<rapidjson::SizeType>(stage.size()));
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    return {.contentType = "application/json", .body = buffer.GetString()};
}

} // namespace vardune::app
