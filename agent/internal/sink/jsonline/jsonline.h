// The JSON line of an event record: the exact bytes every output carries
// (standard output, the events file, collector batches and spool files).
#ifndef SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_H_
#define SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_H_

#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/event/event.h"

namespace sorix::sink {

// Appends the JSON line of `ev`, closing line feed included, to `out`.
// Fails only for a time the line cannot hold (a year outside 0 to 9999 or a
// zone offset of 24 hours or more); `out` is then left as it was.
base::Result<void> AppendJSONLine(std::string& out, const event::Event& ev);

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_H_
