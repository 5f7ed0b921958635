#include "utils/event_log.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <errno.h>
#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace vardune::service {
namespace {

struct EventSource {
    std::mutex mutex;
    std::string name = program_invocation_short_name; // guarded by mutex
    core::Uuid providerId; // guarded by mutex
    EventDescriptor fatalErrorEvent = defaultFatalErrorEvent; // guarded by mutex
    LogSink sink; // guarded by mutex
};

EventSource& eventSource()
{
    static EventSource source;
    return source;
}

void writeToJournal(const LogEntry& entry)
{
    const int result = sd_journal_send("MESSAGE=%s", entry.message.c_str(), "PRIORITY=%d",
        entry.priority, "SYSLOG_IDENTIFIER=%s", entry.syslogIdentifier.c_str(), "MESSAGE_ID=%s",
        entry.messageId.c_str(), "EVENT_ID=%u", static_cast<unsigned>(entry.event.id),
        "EVENT_KEYWORD=0x%016llx", static_cast<unsigned long long>(entry.event.keyword), nullptr);
    if (result < 0) {
        // No journal here: syslog(3) drops the entry quietly where nothing listens.
        openlog(entry.syslogIdentifier.c_str(), LOG_PID, LOG_DAEMON);
        syslog(entry.priority, "%s", entry.message.c_str());
        closelog();
    }
}

} // namespace

void registerEventSource(std::string_view sourceName, const core::Uuid& providerId,
    const EventDescriptor& fatalErrorEvent) noexcept
{
    try {
        auto& source = eventSource();
        const std::lock_guard lock(source.mutex);
        source.name = sourceName;
        source.providerId = providerId;
        source.fatalErrorEvent = fatalErrorEvent;
    } catch (...) {
    }
}

int priorityOfLevel(std::uint8_t level) noexcept
{
    switch (level) {
    case 1:
        return LOG_CRIT;
    case 2:
        return LOG_ERR;
    case 3:
        return LOG_WARNING;
    case 4:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

std::string messageIdOf(const core::Uuid& providerId, const EventDescriptor& event)
{
    auto bytes = providerId.bytes();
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
    try {
        LogEntry entry;
        entry.event = event;
        entry.message = text;
        entry.priority = priorityOfLevel(event.level);
        auto& source = eventSource();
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
            writeToJournal(entry);
        }
    } catch (...) {
    }
}

void logFatalError(const std::exception& error) noexcept
{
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
    previous_ = std::exchange(source.sink, std::move(sink));
}

ScopedLogSink::~ScopedLogSink()
{
    auto& source = eventSource();
    const std::lock_guard lock(source.mutex);
    source.sink = std::move(previous_);
}

} // namespace vardune::service
