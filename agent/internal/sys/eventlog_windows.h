// The Application event log's side of ServiceLogOutput, for its tests.
#ifndef SORIX_AGENT_INTERNAL_SYS_EVENTLOG_WINDOWS_H_
#define SORIX_AGENT_INTERNAL_SYS_EVENTLOG_WINDOWS_H_

#include <windows.h>

#include <string>
#include <string_view>

namespace sorix::sys::win {

// The event ID of a log line (SORIX_LOG_LINE of sorix_messages.mc).
DWORD LogLineEventID();

// A log entry as the event's one insert string: UTF-16, without the line
// feed that ends it, and cut to the 31,839 characters that an insert string
// may hold.
std::wstring EventText(std::string_view entry);

}  // namespace sorix::sys::win

#endif  // SORIX_AGENT_INTERNAL_SYS_EVENTLOG_WINDOWS_H_
