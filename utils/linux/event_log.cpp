/*
 * Sends a log entry to the systemd journal as separate fields, or to syslog as plain text when the
 * journal call reports an error.
 */
#include "utils/event_log.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <errno.h>

namespace vardune::service::detail {

std::string defaultSourceName()
{
    return program_invocation_short_name;
}

void writeToSystemLog(const LogEntry& entry)
{
    // The field list must end with nullptr. The keyword is padded to 16 hex digits: 5 becomes
    // 0x0000000000000005.
    const int result = sd_journal_send("MESSAGE=%s", entry.message.c_str(), "PRIORITY=%d",
        entry.priority, "SYSLOG_IDENTIFIER=%s", entry.syslogIdentifier.c_str(), "MESSAGE_ID=%s",
        entry.messageId.c_str(), "EVENT_ID=%u", static_cast<unsigned>(entry.event.id),
        "EVENT_KEYWORD=0x%016llx", static_cast<unsigned long long>(entry.event.keyword), nullptr);
    if (result < 0) {
        // No journal here: syslog(3) drops the entry quietly where nothing listens.
        openlog(entry.syslogIdentifier.c_str(), LOG_PID, LOG_DAEMON);
        // The message is an argument, so percent signs in it are not read as formats.
        syslog(entry.priority, "%s", entry.message.c_str());
        closelog();
    }
}

} // namespace vardune::service::detail
