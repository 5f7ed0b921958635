#pragma once

#include "utils/codec/uuid.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::service {

// An event of the program, with the fields of a Windows event descriptor so that the
// program's events stay one table whatever the platform. Level: 1 critical, 2 error,
// 3 warning, 4 information, 5 verbose.
struct EventDescriptor {
    std::uint16_t id = 0;
    std::uint8_t version = 0;
    std::uint8_t channel = 0;
    std::uint8_t level = 0;
    std::uint8_t opcode = 0;
    std::uint16_t task = 0;
    std::uint64_t keyword = 0;
};

// The fatal-error event of a source that names none: critical, and nothing else set.
inline constexpr EventDescriptor defaultFatalErrorEvent {.level = 1};

// A further field of a journal entry: NAME=value. Names are upper case, digits and '_'.
struct LogField {
    std::string name;
    std::string value;
};

// What one log call produced, as the system's log receives it.
struct LogEntry {
    EventDescriptor event;
    std::string message;
    int priority = 0; // syslog priority: information 6, critical 2
    std::string messageId; // 32 lowercase hex digits, fixed per provider and event
    std::string syslogIdentifier; // the event source name
    std::vector<LogField> fields; // journal fields beside the message; Windows keeps the text
};

// Names the event source: every later entry carries `sourceName` as its syslog identifier
// and a message id derived from `providerId`; logFatalError uses `fatalErrorEvent`. The
// service runner calls this before it decides between service and console mode.
void registerEventSource(std::string_view sourceName, const core::Uuid& providerId,
    const EventDescriptor& fatalErrorEvent) noexcept;

// Writes an entry to the system's log: the journal (syslog where no journal runs) on Linux,
// the Application event log under the source's name on Windows. Never throws: a failure to
// log must not change what the server does.
void log(const EventDescriptor& event, std::string_view text) noexcept;
void log(
    const EventDescriptor& event, std::string_view text, std::vector<LogField> fields) noexcept;

// Logs the exception's text with the registered fatal-error event.
void logFatalError(const std::exception& error) noexcept;

// The syslog priority of an event level.
int priorityOfLevel(std::uint8_t level) noexcept;

// The journal's MESSAGE_ID of an event: the provider id with the event id folded into
// its last two bytes, so that each event of one provider has its own fixed id.
std::string messageIdOf(const core::Uuid& providerId, const EventDescriptor& event);

// While a sink is installed, entries go to it instead of the journal. For tests, and for a
// run that must leave the system's log alone.
using LogSink = std::function<void(const LogEntry&)>;

class ScopedLogSink {
public:
    explicit ScopedLogSink(LogSink sink);
    ~ScopedLogSink();
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    LogSink previous_;
};

namespace detail {
// The system's part, one definition per system.
std::string defaultSourceName(); // before registerEventSource: the program's own name
void writeToSystemLog(const LogEntry& entry); // may throw; log catches
} // namespace detail

} // namespace vardune::service
