// What tests and benchmarks reach of the collector sink beyond Sink: the
// batch encoding on its own, and a look inside a sink that NewCollector
// made. Not for the program itself.
#ifndef SORIX_AGENT_INTERNAL_SINK_COLLECTOR_COLLECTOR_TEST_HELPER_H_
#define SORIX_AGENT_INTERNAL_SINK_COLLECTOR_COLLECTOR_TEST_HELPER_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/event/event.h"
#include "agent/internal/sink/collector/collector.h"
#include "agent/internal/sink/collector/http.h"
#include "agent/internal/sink/sink.h"

namespace sorix::sink {

// The JSON lines of `events`, in order, each ending in a line feed: the same
// bytes a stream sink writes for them and the collector posts and spools for
// them. The first record that cannot be encoded fails the whole block.
base::Result<std::string> encodeNDJSON(std::span<const event::Event> events);

// The same, part by part, as the collector's flusher sends a batch: appends
// to `out` the lines of as many records from the front of `events` as keep
// `out` within `maxBytes` bytes, and at least one. A record that cannot be
// encoded adds nothing and its error is kept (the first only): the caller
// drops the part.
struct NDJSONPart {
  std::size_t records = 0;  // how many records from the front it covers
  std::optional<base::Error> error;
};
NDJSONPart encodeNDJSON(std::span<const event::Event> events,
                        std::size_t maxBytes, std::string& out);

// `s` must be a sink that NewCollector made.
class CollectorTestHelper {
 public:
  // The configuration in use, defaults applied; Client as the caller gave
  // it.
  static const CollectorConfig& Config(Sink& s);
  static const std::string& IngestURL(Sink& s);
  static HttpClient* Client(Sink& s);
  // A wake of the flusher is waiting to be taken.
  static bool WakePending(Sink& s);
};

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_COLLECTOR_COLLECTOR_TEST_HELPER_H_
