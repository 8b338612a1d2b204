// Where the capture loop sends every event record.
#ifndef SORIX_AGENT_INTERNAL_SINK_SINK_H_
#define SORIX_AGENT_INTERNAL_SINK_SINK_H_

#include <memory>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/event/event.h"
#include "agent/internal/sys/disk.h"

namespace sorix::sink {

// Every sink. Emit and Close may be called from several threads. The sink
// does not refuse calls after Close (a service's capture thread may still
// emit after the host closed the sink), so the object must outlive every
// caller.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void> Close() = 0;
  virtual base::Result<void> Emit(const event::Event& ev) = 0;
  // Close for an end that Windows imposes within seconds (console closed,
  // logoff, system shutdown, a service's shutdown request): a sink whose
  // final work may take longer than that keeps it on the local disk instead,
  // for the next start. Sinks without such work simply Close.
  virtual base::Result<void> CloseForShutdown() { return Close(); }
};

// NDJSON on the process's standard output, one flushed line per record.
// Close flushes; standard output is never closed.
std::unique_ptr<Sink> NewStdout();

// NDJSON appended to the file at `path` (created 0600, never truncated).
// A failed open gives the open's error unchanged. A file whose last line
// was cut short (a write that failed on a full disk) first gets the line
// feed it lacks, so that records never share a line with it. The file is
// opened on `disk`, which must outlive the sink.
base::Result<std::unique_ptr<Sink>> NewFile(const std::string& path,
                                            sys::Disk& disk = sys::RealDisk());

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_SINK_H_
