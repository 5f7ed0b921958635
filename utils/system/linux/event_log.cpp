/*
 * Sends an entry to the journal as NAME=value fields, and when that fails sends only its message
 * and priority to syslog, under the same source name.
 */
#include "utils/system/event_log.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <fmt/format.h>

#include <errno.h>
#include <sys/uio.h>

#include <string>
#include <vector>

namespace vardune::service::detail {

std::string defaultSourceName()
{
    return program_invocation_short_name;
}

void writeToSystemLog(const LogEntry& entry)
{
    std::vector<std::string> assignments {"MESSAGE=" + entry.message,
        "PRIORITY=" + std::to_string(entry.priority), "SYSLOG_IDENTIFIER=" + entry.syslogIdentifier,
        "MESSAGE_ID=" + entry.messageId, "EVENT_ID=" + std::to_string(entry.event.id),
        fmt::format("EVENT_KEYWORD=0x{:016x}", entry.event.keyword)};
    for (const auto& field : entry.fields) {
        assignments.push_back(field.name + "=" + field.value);
    }
    std::vector<iovec> parts;
    parts.reserve(assignments.size());
    // Starts only when the list is complete: the iovecs point into the strings, and a further
    // push_back could move them.
    for (auto& assignment : assignments) {
        parts.push_back({assignment.data(), assignment.size()});
    }
    if (sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) < 0) {
        // No journal here: syslog(3) drops the entry quietly where nothing listens.
        openlog(entry.syslogIdentifier.c_str(), LOG_PID, LOG_DAEMON);
        // The "%s" keeps percent signs in the message from being read as formats.
        syslog(entry.priority, "%s", entry.message.c_str());
        // openlog may keep the pointer to the name, so the log is closed while the entry still
        // exists.
        closelog();
    }
}

} // namespace vardune::service::detail
