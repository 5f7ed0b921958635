/*
 * Builds log entries from an event and a text, and passes them to the installed sink or else to
 * the system's log. The source's name, provider id, fatal-error event and sink sit in one
 * process-wide object behind a mutex. Entries logged before registerEventSource carry the default
 * name and a default-constructed provider id, so registration should come first.
 */
#include "utils/system/event_log.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace vardune::service {
namespace {

struct EventSource {
    std::mutex mutex;
    std::string name = detail::defaultSourceName(); // guarded by mutex
    core::Uuid providerId; // guarded by mutex
    EventDescriptor fatalErrorEvent = defaultFatalErrorEvent; // guarded by mutex
    LogSink sink; // guarded by mutex
};

EventSource& eventSource()
{
    static EventSource source;
    return source;
}

} // namespace

void registerEventSource(std::string_view sourceName, const core::Uuid& providerId,
    const EventDescriptor& fatalErrorEvent) noexcept
{
    try {
        auto& source = eventSource();
        const std::lock_guard lock(source.mutex);
        // The name comes first because copying it can fail for lack of memory; the other fields
        // then still match the old name.
        source.name = sourceName;
        source.providerId = providerId;
        source.fatalErrorEvent = fatalErrorEvent;
    } catch (...) {
    }
}

int priorityOfLevel(std::uint8_t level) noexcept
{
    // Not a plain offset: level 4 gives 6, leaving out syslog's 5 (notice). Level 0 and levels
    // above 4 count as debug.
    switch (level) {
    case 1:
        return 2; // LOG_CRIT
    case 2:
        return 3; // LOG_ERR
    case 3:
        return 4; // LOG_WARNING
    case 4:
        return 6; // LOG_INFO
    default:
        return 7; // LOG_DEBUG
    }
}

std::string messageIdOf(const core::Uuid& providerId, const EventDescriptor& event)
{
    auto bytes = providerId.bytes();
    // Changes a copy of the id. Event 258 (0x0102) flips byte 14 with 0x01 and byte 15 with 0x02;
    // event 0 leaves the provider id as it is.
    bytes[14] = static_cast<std::uint8_t>(bytes[14] ^ (event.id >> 8));
    bytes[15] = static_cast<std::uint8_t>(bytes[15] ^ (event.id & 0xff));
    std::string text;
    text.reserve(32);
    for (const auto byte : bytes) {
        fmt::format_to(std::back_inserter(text), "{:02x}", byte);
    }
    return text;
}

void log(const EventDescriptor& event, std::string_view text) noexcept
{
    log(event, text, {});
}

void log(const EventDescriptor& event, std::string_view text, std::vector<LogField> fields) noexcept
{
    try {
        LogEntry entry;
        entry.event = event;
        entry.message = text;
        entry.fields = std::move(fields);
        entry.priority = priorityOfLevel(event.level);
        auto& source = eventSource();
        // The sink is copied under the lock and called after its release, so a sink may itself log
        // or register a source without deadlock.
        LogSink sink;
        {
            const std::lock_guard lock(source.mutex);
            entry.messageId = messageIdOf(source.providerId, event);
            entry.syslogIdentifier = source.name;
            sink = source.sink;
        }
        if (sink) {
            sink(entry);
        } else {
            detail::writeToSystemLog(entry);
        }
    } catch (...) {
    }
}

void logFatalError(const std::exception& error) noexcept
{
    // Copied out first, because log takes the same non-recursive mutex.
    EventDescriptor event;
    {
        auto& source = eventSource();
        const std::lock_guard lock(source.mutex);
        event = source.fatalErrorEvent;
    }
    log(event, error.what());
}

ScopedLogSink::ScopedLogSink(LogSink sink)
{
    auto& source = eventSource();
    const std::lock_guard lock(source.mutex);
    // Keeps the sink it replaces, so nested scopes work if they end in reverse order.
    previous_ = std::exchange(source.sink, std::move(sink));
}

ScopedLogSink::~ScopedLogSink()
{
    auto& source = eventSource();
    const std::lock_guard lock(source.mutex);
    source.sink = std::move(previous_);
}

} // namespace vardune::service
