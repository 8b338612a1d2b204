// Recorded traces for the stand-in facility: one ETW event record a line, as
// a JSON object:
//
//   {"provider":"Microsoft-Windows-DNS-Client","id":3006,"pid":1880,
//    "time":"2025-03-14T09:26:54.0113208Z",
//    "event_data":{"QueryName":"fileserver01"}}
//
// "provider" (text) and "id" (0 to 65535) are required; "pid" (0 to
// 4294967295) defaults to 0. "time" is RFC 3339 with up to 9 fraction digits
// and "Z" or a numeric offset; absent, null or "" leaves the time unset.
// "event_data" and "user_data" are absent or null (no such map) or an object
// whose values are a text, a list of texts, or a list of objects of texts
// (structured properties); an empty list reads as an empty list of texts.
// Other keys are ignored.
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_TRACE_SIM_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_TRACE_SIM_H_

#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/record.h"

namespace sorix::etw {

// Parses one trace line (without its line feed). The error says what is
// wrong with the line; the caller adds where it is. Any input is safe.
base::Result<Record> ParseTraceLine(std::string_view line);

// True for a line of nothing but blanks, which a trace may hold between
// records and which is skipped without an error.
bool IsBlankTraceLine(std::string_view line);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_TRACE_SIM_H_
