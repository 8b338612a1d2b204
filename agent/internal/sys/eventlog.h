// Where a service's log lines go when no log file is given: a service has
// no console, so standard error shows nothing.
#ifndef SORIX_AGENT_INTERNAL_SYS_EVENTLOG_H_
#define SORIX_AGENT_INTERNAL_SYS_EVENTLOG_H_

#include <memory>
#include <string_view>

#include "agent/internal/base/log.h"

namespace sorix::sys {

// The event source of the program's log lines.
inline constexpr std::string_view kEventSource = "Sorix";

// On Windows the Application event log, one information event (ID 1, whose
// message in sorix.exe is the line itself) for each log line, under the
// source kEventSource; standard error where there is no such log. A line
// that cannot be written is dropped: there is nowhere else to report it.
std::shared_ptr<base::LogOutput> ServiceLogOutput();

}  // namespace sorix::sys

#endif  // SORIX_AGENT_INTERNAL_SYS_EVENTLOG_H_
