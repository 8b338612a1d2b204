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
#ifndef SORIX_AGENT_INTERNAL_ETW_TRACE_SIM_H_
#define SORIX_AGENT_INTERNAL_ETW_TRACE_SIM_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/record.h"

namespace sorix::etw {

// Parses one trace line (without its line feed). The error says what is
// wrong with the line; the caller adds where it is. Any input is safe.
base::Result<Record> ParseTraceLine(std::string_view line);

// The two readers ParseTraceLine is made of, open to tests that hold one
// against the other. The quick reader builds the record straight from the
// bytes for the shape recorders write (texts and lists of texts as
// properties, whole numbers written plainly, no key twice) and gives
// nullopt for anything else, errors included. The full reader parses any
// line into a JSON document first and words every error. Wherever the quick
// reader gives a record, the full reader gives the same one.
std::optional<Record> QuickParseTraceLine(std::string_view line);
base::Result<Record> FullParseTraceLine(std::string_view line);

struct TraceSpares;

// Reads trace lines as ParseTraceLine does, one after another, and reuses
// the memory of records handed back to it (their property entries and
// texts) for the records it makes next: the allocator then serves the same
// thread that frees, and mostly not at all. Not safe for concurrent use.
class TraceLineReader {
 public:
  TraceLineReader();
  ~TraceLineReader();
  TraceLineReader(const TraceLineReader&) = delete;
  TraceLineReader& operator=(const TraceLineReader&) = delete;

  // As ParseTraceLine(line), the record made in one handed back where
  // there is one.
  base::Result<std::unique_ptr<Record>> Parse(std::string_view line);

  // Takes the records of `spent`, as this reader made them (null ones are
  // skipped), for later records, and leaves it empty. What is kept is
  // bounded; the rest is freed.
  void Recycle(std::vector<std::unique_ptr<Record>>& spent);

 private:
  std::unique_ptr<TraceSpares> spares_;
};

// True for a line of nothing but blanks, which a trace may hold between
// records and which is skipped without an error.
bool IsBlankTraceLine(std::string_view line);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_TRACE_SIM_H_
