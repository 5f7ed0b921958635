#include "utils/system/event_log.h"

#include "utils/base/windows/text.h"

#include <windows.h>

#include <memory>

namespace vardune::service::detail {
namespace {

struct EventSourceCloser {
    void operator()(HANDLE source) const noexcept { ::DeregisterEventSource(source); }
};

// The Event Viewer shows levels through the classic entry types.
WORD entryType(std::uint8_t level)
{
    switch (level) {
    case 1:
    case 2:
        return EVENTLOG_ERROR_TYPE;
    case 3:
        return EVENTLOG_WARNING_TYPE;
    default:
        return EVENTLOG_INFORMATION_TYPE;
    }
}

} // namespace

std::string defaultSourceName()
{
    return "CorvaneServer";
}

// The event id selects the message of the program's message table, "%1": the text is the
// whole message. The table is compiled into the program, whose path the source's registry
// entry names (EventMessageFile), so that the Event Viewer reads the entries properly.
void writeToSystemLog(const LogEntry& entry)
{
    const std::wstring source = windows::wideFromNarrow(entry.syslogIdentifier);
    const std::unique_ptr<void, EventSourceCloser> handle(
        ::RegisterEventSourceW(nullptr, source.c_str()));
    if (!handle) {
        return;
    }
    const std::wstring message = windows::wideFromNarrow(entry.message);
    const wchar_t* strings[] = {message.c_str()};
    ::ReportEventW(handle.get(), entryType(entry.event.level), entry.event.task, entry.event.id,
        nullptr, 1, 0, strings, nullptr);
}

} // namespace vardune::service::detail
