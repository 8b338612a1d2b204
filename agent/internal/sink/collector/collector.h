// The collector sink: records batched in memory, posted as gzip-compressed
// NDJSON to a remote collector, and kept in a spool directory when a batch
// cannot be delivered. Batches in the spool are re-sent, oldest first, after
// a later post succeeds or when there is nothing new to send.
#ifndef SORIX_AGENT_INTERNAL_SINK_COLLECTOR_COLLECTOR_H_
#define SORIX_AGENT_INTERNAL_SINK_COLLECTOR_COLLECTOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/internal/base/clock.h"
#include "agent/internal/base/error.h"
#include "agent/internal/sink/collector/http.h"
#include "agent/internal/sink/sink.h"
#include "agent/internal/sys/disk.h"

namespace sorix::sink {

// The most NDJSON bytes one request carries before compression, so that its
// gzip body stays under 1 MiB whatever the records hold: the body limit of
// the front doors collectors sit behind (nginx's default client_max_body_size
// is 1 MiB). A flush sends its records in consecutive parts of whole lines
// within this limit (a single longer line goes alone), and no spool file
// holds more.
inline constexpr std::size_t kMaxBody = 1000000;

struct CollectorConfig {
  std::string URL;       // base URL; required
  std::string Key;       // sensor API key, sent as a bearer token; required
  std::string SpoolDir;  // empty: undelivered batches are dropped
  // Zero or below takes the default given after each field.
  std::int64_t BatchSize = 0;              // wake threshold; 500
  std::chrono::nanoseconds FlushEvery{0};  // tick period; 2 s
  std::chrono::nanoseconds Timeout{0};     // one upload; 10 s
  std::int64_t MaxSpool = 0;               // spool files kept; 1024
  // Not owned; must outlive the sink. None: the sink makes its own client.
  HttpClient* Client = nullptr;
  // The spool's files and the ticker's and the uploads' time. Not owned;
  // each must outlive the sink. None: the machine's file system and the
  // steady clock.
  sys::Disk* Disk = nullptr;
  base::Clock* Clock = nullptr;
};

// Validates `cfg`, creates the spool directory, removes the temporary files
// that crashed runs left in it, and starts the flusher thread. Fails with
// "collector: URL is required", "collector: sensor key is required",
// "collector: URL must start with http:// or https://: %q" or "collector:
// URL has no host: %q" (see URLProblem), "collector: sensor key holds a
// control character" or
// "collector: spool dir: ..." (wrapping the directory error).
//
// Emit may be called from any number of threads and never waits for the
// network or the disk. Close makes a final flush and returns once the
// flusher thread has ended; later calls of Close do nothing, and records
// emitted after the final flush are never sent. CloseForShutdown is Close
// for a process that Windows is about to end: with spooling on, it cancels
// the client's post under way (HttpClient::Cancel, which also ends every
// later post of that client at once), so that the batch in flight and the
// final one go to the spool unsent, and no spooled batch is sent; the next
// start posts them. Without a spool it posts as Close does. Emit and Close
// never fail: trouble goes to the log.
base::Result<std::unique_ptr<Sink>> NewCollector(CollectorConfig cfg);

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_COLLECTOR_COLLECTOR_H_
