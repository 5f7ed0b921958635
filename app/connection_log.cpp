#include "app/connection_log.h"

#include "app/announce.h"
#include "app/events.h"
#include "utils/base/format.h"
#include "utils/codec/terminal_text.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vardune::app {
namespace {

// The cause as a journal field value: its summary field without the prefix.
std::string_view causeName(server::ConnectionEnd cause)
{
    std::string_view field = server::connectionEndNames[static_cast<std::size_t>(cause)].field;
    field.remove_prefix(std::string_view("ENDED_").size());
    return field;
}

void announceSuppressed(std::uint64_t count)
{
    announce(connectionLogSuppressedEvent,
        vformat("{} connection log {} suppressed: more connections ended than the log's rate "
                "limit lets through.",
            count, count == 1 ? "line" : "lines"),
        {{"SUPPRESSED_LINES", std::to_string(count)}});
}

// The line of one ended connection, the client's name made safe for a terminal.
std::string describeEndedConnection(const server::EndedConnection& connection)
{
    std::string client;
    if (!connection.clientName.empty() || connection.clientUuid) {
        // Appended piece by piece: GCC 12 at -O3 falsely reports -Wrestrict for " " + string.
        client = " of the client";
        if (!connection.clientName.empty()) {
            client += ' ';
            client += text::jsonString(connection.clientName);
        }
        if (connection.clientUuid) {
            client += ' ';
            client += connection.clientUuid->toString();
        }
    }
    const auto milliseconds
        = std::chrono::duration_cast<std::chrono::milliseconds>(connection.duration).count();
    return vformat("Connection from {}{} ended after {}.{:03} s: {}.",
        connection.address.empty() ? "an unknown address" : connection.address, client,
        milliseconds / 1000, milliseconds % 1000,
        server::connectionEndNames[static_cast<std::size_t>(connection.cause)].words);
}

} // namespace

ConnectionLog::ConnectionLog(chrono::Clock clock)
    : clock_(std::move(clock))
    , refilled_(clock_())
{
}

void ConnectionLog::write(const server::EndedConnection& connection)
{
    const auto mode = mode_.load();
    if (mode == config::ConnectionLogMode::off
        || (mode == config::ConnectionLogMode::failures && !server::isFailure(connection.cause)))
        return;
    std::uint64_t heldBack = 0;
    const bool written = admit(heldBack);
    if (heldBack != 0)
        announceSuppressed(heldBack);
    if (!written)
        return;
    std::vector<service::LogField> fields {{"PEER_ADDRESS", std::string(connection.address)},
        {"END_CAUSE", std::string(causeName(connection.cause))},
        {"DURATION_MS",
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(connection.duration)
                    .count())}};
    // The journal keeps any bytes in a field; the name is shown escaped in the message only.
    if (!connection.clientName.empty())
        fields.push_back({"CLIENT_NAME", std::string(connection.clientName)});
    if (connection.clientUuid)
        fields.push_back({"CLIENT_UUID", connection.clientUuid->toString()});
    announce(connectionEndedEvent, describeEndedConnection(connection), std::move(fields));
}

void ConnectionLog::flush()
{
    std::uint64_t heldBack = 0;
    {
        const std::lock_guard lock(mutex_);
        heldBack = std::exchange(suppressed_, 0);
    }
    if (heldBack != 0)
        announceSuppressed(heldBack);
}

bool ConnectionLog::admit(std::uint64_t& heldBack)
{
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    const auto earned
        = static_cast<std::size_t>(std::max<std::int64_t>(0, (now - refilled_) / refillInterval));
    if (tokens_ + earned >= burst) {
        tokens_ = burst;
        refilled_ = now;
    } else {
        tokens_ += earned;
        refilled_ += earned * refillInterval;
    }
    if (tokens_ == 0) {
        ++suppressed_;
        return false;
    }
    --tokens_;
    heldBack = std::exchange(suppressed_, 0);
    return true;
}

} // namespace vardune::app
