// The collector sink: records batched in memory, posted as gzip-compressed
// NDJSON to a remote collector, and kept in a spool directory when a batch
// cannot be delivered. Batches in the spool are re-sent, oldest first, after
// a later post succeeds or when there is nothing new to send.
#ifndef SORIX_AGENT_INTERNAL_SINK_COLLECTOR_H_
#define SORIX_AGENT_INTERNAL_SINK_COLLECTOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/event/event.h"
#include "agent/internal/sink/blocks.h"
#include "agent/internal/sink/finisher.h"
#include "agent/internal/sink/gzip.h"
#include "agent/internal/sink/http.h"
#include "agent/internal/sink/sink.h"

namespace sorix::sink {

// The JSON lines of `events`, in order, each ending in a line feed: the same
// bytes a stream sink writes for them. The first record that cannot be
// encoded fails the whole block.
base::Result<std::string> encodeNDJSON(const std::vector<event::Event>& events);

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
};

// Validates `cfg`, creates the spool directory, removes the temporary files
// that crashed runs left in it, and starts the flusher thread. Fails with
// "collector: URL is required", "collector: sensor key is required",
// "collector: URL must start with http:// or https://: %q" or "collector:
// URL has no host: %q" (see URLProblem), "collector: sensor key holds a
// control character" or
// "collector: spool dir: ..." (wrapping the directory error).
base::Result<std::unique_ptr<Sink>> NewCollector(CollectorConfig cfg);

// Emit may be called from any number of threads and never waits for the
// network or the disk. Close makes a final flush and returns once the
// flusher thread has ended; later calls of Close do nothing, and records
// emitted after the final flush are never sent. CloseForShutdown is Close
// for a process that Windows is about to end: with spooling on, the final
// batch goes to the spool unsent and no spooled batch is sent (a drain under
// way stops after its current file), so the close takes a disk write instead
// of a post and a drain; the next start posts it. Without a spool it posts
// as Close does. Emit and Close never fail: trouble goes to the log.
class collectorSink final : public Sink {
 public:
  ~collectorSink() override;  // closes the sink if Close was not called

  base::Result<void> Close() override;
  base::Result<void> CloseForShutdown() override;
  base::Result<void> Emit(const event::Event& ev) override;

 private:
  friend base::Result<std::unique_ptr<Sink>> NewCollector(CollectorConfig cfg);
  friend class CollectorPeer;  // tests read the configuration in use

  collectorSink(CollectorConfig cfg, std::string url,
                std::unique_ptr<HttpClient> ownClient);

  // Everything below except nudge runs on the flusher thread only, but for
  // trimSpool, which runs on the finisher's thread, and spoolWritten, which
  // runs on either. drainSpool waits until the finisher is idle, so the two
  // threads never use the spool directory at the same time.
  void nudge();
  void run();
  // With `spoolOnly` the batch is spooled without a post, and nothing is
  // drained.
  void flush(bool spoolOnly = false);
  // A batch's NDJSON bytes are the concatenation of its pieces.
  using Body = std::span<const std::string_view>;
  base::Result<void> send(Body body);
  // The spool directory (spool.cpp).
  void spool(Body body);
  void drainSpool();
  void spoolWritten(const std::string& path, base::Result<void> result);
  void trimSpool();
  // The spool files, oldest first: the regular files named "*.ndjson".
  // Entries of that name that are neither such a file nor a directory go to
  // `skipped` when it is given.
  std::vector<std::string> spoolFiles(std::vector<std::string>* skipped) const;
  // Removes the temporary spool files that processes no longer running left
  // behind (a crash while a batch was being written). Runs once, before the
  // flusher starts.
  void removeStaleTemporaries();

  const CollectorConfig cfg;                     // defaults applied
  const std::string url;                         // the ingest URL
  const std::unique_ptr<HttpClient> ownClient_;  // made here when none given
  HttpClient* const client;

  // The records emitted since the last flush, kept as the NDJSON block they
  // are sent as: a third of the memory the records themselves take, and no
  // encoding left for the flusher. The first record that could not be
  // encoded makes the flush drop the whole batch, as encodeNDJSON would.
  std::mutex mu;
  ByteBlocks buf;                      // guarded by mu
  std::size_t count_ = 0;              // records in buf; guarded by mu
  std::optional<base::Error> badRec_;  // guarded by mu

  // Emit encodes outside mu, into line_, one caller at a time.
  std::mutex encodeMu_;
  std::string line_;  // guarded by encodeMu_

  // The flusher's wake-ups. trigger is a wake queue of one token; done is
  // set once, by Close. Both guarded by wakeMu_.
  std::mutex wakeMu_;
  std::condition_variable wake_;
  bool trigger = false;
  bool done = false;

  std::mutex closeMu_;  // makes Close safe to call twice
  // Set by CloseForShutdown before it closes; read by the flusher.
  std::atomic<bool> shutdown_{false};
  // Finishes spool files; made when spooling is on, ended by Close after
  // the flusher, once every spool file has its name.
  std::unique_ptr<FileFinisher> finisher_;
  std::thread wg;  // the flusher; Close joins it

  Gzipper gzip_;  // flusher only
  // The last post ended with no answer at all (no connection, TLS refused,
  // timed out): the next send checks the connection before it compresses.
  // Flusher only.
  bool unanswered_ = false;
};

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_COLLECTOR_H_
