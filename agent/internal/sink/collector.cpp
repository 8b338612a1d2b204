#include "agent/internal/sink/collector.h"

#include <algorithm>
#include <string>
#include <utility>

#include "agent/internal/base/log.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/sink/jsonline.h"
#include "agent/internal/sink/ticker.h"
#include "agent/internal/sys/file.h"

namespace sorix::sink {
namespace {

constexpr std::int64_t kDefaultBatchSize = 500;
constexpr std::chrono::nanoseconds kDefaultFlushEvery = std::chrono::seconds(2);
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(10);
constexpr std::int64_t kDefaultMaxSpool = 1024;
// Spool files written but not yet on the disk under their names: one being
// flushed to the disk while the flusher writes the next. With more, the
// flusher would run ahead of the disk in cycles ever shorter, each making a
// smaller file, and the disk, which pays a fixed cost for every file it
// flushes, would fall further behind.
constexpr std::size_t kMaxUnfinishedSpool = 2;

}  // namespace

base::Result<std::string> encodeNDJSON(
    const std::vector<event::Event>& events) {
  std::string out;
  // Room for typical lines up front, so that a large batch is not copied
  // at every doubling; capacity that is never written costs no memory.
  out.reserve(events.size() * 512);
  for (const auto& ev : events) {
    if (auto r = AppendJSONLine(out, ev); !r) return base::Fail(r.error());
  }
  return out;
}

base::Result<std::unique_ptr<Sink>> NewCollector(CollectorConfig cfg) {
  if (cfg.URL.empty()) return base::Fail("collector: URL is required");
  if (cfg.Key.empty()) return base::Fail("collector: sensor key is required");
  // Checked here, so that a URL no post could use ends the run at start-up
  // instead of spooling every batch for ever, and a URL without a scheme
  // never has the key sent in clear text.
  if (const auto bad = URLProblem(cfg.URL); !bad.empty()) {
    return base::Fail("collector: " + std::string(bad) + ": " +
                      base::Quote(cfg.URL));
  }
  // HTTP allows no control characters in a header but the tab; the key is
  // never shown, not even in this message.
  if (std::ranges::any_of(cfg.Key, [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
      })) {
    return base::Fail("collector: sensor key holds a control character");
  }
  if (cfg.BatchSize <= 0) cfg.BatchSize = kDefaultBatchSize;
  if (cfg.FlushEvery <= std::chrono::nanoseconds::zero()) {
    cfg.FlushEvery = kDefaultFlushEvery;
  }
  if (cfg.Timeout <= std::chrono::nanoseconds::zero()) {
    cfg.Timeout = kDefaultTimeout;
  }
  if (cfg.MaxSpool <= 0) cfg.MaxSpool = kDefaultMaxSpool;

  std::unique_ptr<HttpClient> own;
  if (cfg.Client == nullptr) {
    own = NewHttpClient({.timeout = cfg.Timeout, .caFile = ""});
  }
  if (!cfg.SpoolDir.empty()) {
    if (auto r = sys::MakeDirs(cfg.SpoolDir); !r) {
      return base::Fail(base::Error::Wrap("collector: spool dir: ", r.error()));
    }
  }
  std::string url = cfg.URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/v1/ingest";
  return std::unique_ptr<Sink>(
      new collectorSink(std::move(cfg), std::move(url), std::move(own)));
}

collectorSink::collectorSink(CollectorConfig c, std::string u,
                             std::unique_ptr<HttpClient> ownClient)
    : cfg(std::move(c)),
      url(std::move(u)),
      ownClient_(std::move(ownClient)),
      client(cfg.Client != nullptr ? cfg.Client : ownClient_.get()) {
  if (!cfg.SpoolDir.empty()) {
    removeStaleTemporaries();
    finisher_ = std::make_unique<FileFinisher>(
        kMaxUnfinishedSpool,
        [this](const std::string& path, base::Result<void> result) {
          spoolWritten(path, std::move(result));
        });
  }
  // Started last, once every member it touches exists.
  wg = std::thread([this] { run(); });
}

collectorSink::~collectorSink() { (void)Close(); }

base::Result<void> collectorSink::Close() {
  std::lock_guard closing(closeMu_);
  if (!wg.joinable()) return {};
  {
    std::lock_guard lock(wakeMu_);
    done = true;
  }
  wake_.notify_one();
  wg.join();
  finisher_.reset();
  return {};
}

base::Result<void> collectorSink::CloseForShutdown() {
  shutdown_.store(true);
  return Close();
}

base::Result<void> collectorSink::Emit(const event::Event& ev) {
  std::size_t n;
  {
    std::lock_guard encoding(encodeMu_);
    line_.clear();
    auto encoded = AppendJSONLine(line_, ev);
    std::lock_guard lock(mu);
    if (!encoded) {
      if (!badRec_) badRec_ = std::move(encoded.error());
    } else if (!badRec_) {
      buf.append(line_);
    }
    n = ++count_;
  }
  if (static_cast<std::int64_t>(n) >= cfg.BatchSize) nudge();
  return {};
}

void collectorSink::nudge() {
  {
    std::lock_guard lock(wakeMu_);
    if (trigger) return;  // one wake is already waiting
    trigger = true;
  }
  wake_.notify_one();
}

void collectorSink::run() {
  Ticker ticker(Ticker::Clock::now(), cfg.FlushEvery);
  std::unique_lock lock(wakeMu_);
  for (;;) {
    wake_.wait_until(lock, ticker.next(), [&] {
      return done || trigger || Ticker::Clock::now() >= ticker.next();
    });
    // Close ends the loop even when a token or a tick is pending: the final
    // flush takes whatever they would have flushed.
    const bool last = done;
    if (!last) {
      // A flush woken by a token leaves the ticker alone, so a pending tick
      // is served by the next round.
      if (trigger) {
        trigger = false;
      } else if (!ticker.take(Ticker::Clock::now())) {
        continue;
      }
    }
    lock.unlock();
    // At a shutdown the final batch goes to the disk: a post and a drain
    // could outlast the seconds Windows gives the process.
    flush(last && shutdown_.load() && !cfg.SpoolDir.empty());
    if (last) return;
    lock.lock();
  }
}

void collectorSink::flush(bool spoolOnly) {
  ByteBlocks batch;
  std::size_t count;
  std::optional<base::Error> bad;
  {
    std::lock_guard lock(mu);
    std::swap(batch, buf);  // buf starts afresh, with no storage kept
    count = std::exchange(count_, 0);
    bad = std::exchange(badRec_, std::nullopt);
  }
  if (count == 0) {
    if (!spoolOnly) drainSpool();
    return;
  }
  if (bad) {
    base::Log("collector: encode batch: " + bad->message());
    return;
  }
  const auto body = batch.pieces();
  if (spoolOnly) {
    base::Log("collector: system shutting down; spooling " +
              std::to_string(count) + " events for the next start");
    spool(body);
    return;
  }
  if (auto r = send(body); r) {
    drainSpool();
    return;
  } else {
    base::Log("collector: send " + std::to_string(count) + " events failed (" +
              r.error().message() + "); spooling");
  }
  spool(body);
}

base::Result<void> collectorSink::send(Body body) {
  // While the collector cannot be reached, every batch would be compressed
  // only to be refused, and a cycle that takes longer the larger its batch
  // lets the next batch grow larger still. So after a post that got no
  // answer, the next one first checks that a connection can be opened. The
  // check's time counts against the post's Timeout: a send never waits on
  // the network for longer than one Timeout in all.
  auto budget = cfg.Timeout;
  if (unanswered_) {
    const auto start = std::chrono::steady_clock::now();
    if (auto r = client->Connect(url, start + budget); !r) return r;
    budget -= std::chrono::steady_clock::now() - start;
    unanswered_ = false;
  }
  std::string gz;
  if (auto r = gzip_.Compress(body, gz); !r) return r;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const HttpHeader headers[] = {
      {"Authorization", "Bearer " + cfg.Key},
      {"Content-Type", "application/x-ndjson"},
      {"Content-Encoding", "gzip"},
  };
  auto status = client->Post(url, headers, gz, deadline);
  if (!status) {
    unanswered_ = true;
    return base::Fail(status.error());
  }
  if (*status / 100 == 2) return {};
  return base::Fail("ingest returned HTTP " + std::to_string(*status));
}

}  // namespace sorix::sink
