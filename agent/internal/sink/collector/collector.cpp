// The collector sink (see collector.h). Emit appends to a plain list of
// records; the flusher thread takes the whole list at each wake and sends it
// in parts of at most kMaxBody bytes of NDJSON, each encoded just before it
// is sent, so that a large batch costs the list and one part, not the list
// and the whole batch twice. What cannot be sent goes to the spool (spool.h).
// Everything but Emit and Close runs on the flusher thread.
#include "agent/internal/sink/collector/collector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/base/log.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/sink/collector/collector_test_helper.h"
#include "agent/internal/sink/collector/gzip.h"
#include "agent/internal/sink/collector/spool.h"
#include "agent/internal/sink/collector/ticker.h"
#include "agent/internal/sink/jsonline/jsonline.h"

namespace sorix::sink {
namespace {
constexpr std::int64_t kDefaultBatchSize = 500;
constexpr std::chrono::nanoseconds kDefaultFlushEvery = std::chrono::seconds(2);
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(10);
constexpr std::int64_t kDefaultMaxSpool = 1024;

constexpr int kPayloadTooLarge = 413;

// An answer that says the same body will never be taken: a 4xx other than
// 408 (timed out), 429 (too many requests) and 413 for more than one
// record, which is split instead. 413 reaches here only for a single
// record, which cannot be made smaller.
bool RefusedForGood(int status) {
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

// The lines of `s`; a last line without its line feed counts too.
std::size_t CountLines(std::string_view s) {
  const auto n = static_cast<std::size_t>(std::ranges::count(s, '\n'));
  return n + (!s.empty() && s.back() != '\n' ? 1 : 0);
}

// The offset just after the first `k` lines of `s`, which has more.
std::size_t AfterLines(std::string_view s, std::size_t k) {
  std::size_t at = 0;
  for (; k > 0; --k) at = s.find('\n', at) + 1;
  return at;
}

// The whole lines at the front of `s` that fit in `maxBytes`, and at least
// one line.
std::string_view FrontPart(std::string_view s, std::size_t maxBytes) {
  std::size_t end = 0;
  bool any = false;
  while (end < s.size()) {
    const auto nl = s.find('\n', end);
    const std::size_t next = nl == std::string_view::npos ? s.size() : nl + 1;
    if (any && next > maxBytes) break;
    end = next;
    any = true;
  }
  return s.substr(0, end);
}

}  // namespace

// The sink NewCollector makes (see collector.h).
class collectorSink final : public Sink {
 public:
  ~collectorSink() override;  // closes the sink if Close was not called

  base::Result<void> Close() override;
  base::Result<void> CloseForShutdown() override;
  base::Result<void> Emit(const event::Event& ev) override;

 private:
  friend base::Result<std::unique_ptr<Sink>> NewCollector(CollectorConfig cfg);
  friend class CollectorTestHelper;

  collectorSink(CollectorConfig cfg, std::string url,
                std::unique_ptr<HttpClient> ownClient);

  // What became of a body sent with its 413 splits: every line delivered,
  // or the lines from `acked` on not.
  struct Delivery {
    bool delivered = true;
    std::size_t acked = 0;       // bytes of the leading lines delivered
    std::size_t ackedLines = 0;  // and how many lines they are
    int status = 0;              // the failing answer; 0 for none at all
    std::optional<base::Error> error;
  };

  // Everything below but nudge runs on the flusher thread only.
  void nudge();
  void run();
  // With `spoolOnly` the batch is spooled without a post, and nothing is
  // drained. `last`: the final flush of Close.
  void flush(bool spoolOnly, bool last);
  // Posts one body; `status` gets the answer's status, 0 for none.
  base::Result<void> send(std::string_view body, int& status);
  // Sends `lines` (`n` whole lines); a 413 answer splits them in halves,
  // each sent in turn, down to single lines. Stops at the first failure.
  Delivery deliver(std::string_view lines, std::size_t n);
  void spool(std::string_view body);
  // `healthy`: the collector has just taken a post, so that a refusal of a
  // spool file is about that file and not about, say, the key.
  void drainSpool(bool healthy);
  // Sends one spool file in parts; false when the drain is to stop here.
  bool drainFile(const std::string& path, std::string_view content,
                 bool& healthy);

  const CollectorConfig cfg;                    // defaults applied
  const std::string url;                        // the ingest URL
  const std::unique_ptr<HttpClient> ownClient;  // made here when none given
  HttpClient* const client;
  base::Clock& clock;
  std::optional<Spool> spoolDir;  // none: spooling is off

  std::mutex mu;
  std::vector<event::Event> buf;  // emitted since the last flush; under mu

  // The flusher's wake-ups. trigger is a wake queue of one token; done is
  // set once, by Close. Both guarded by wakeMu.
  std::mutex wakeMu;
  std::condition_variable wake;
  bool trigger = false;
  bool done = false;

  std::mutex closeMu;  // makes Close safe to call twice
  // Set by CloseForShutdown before it closes; read by the flusher.
  std::atomic<bool> shuttingDown{false};
  std::thread wg;  // the flusher; Close joins it

  Gzipper gzip;      // flusher only
  std::string part;  // the part being sent; flusher only
  // The last post ended with no answer at all (no connection, TLS refused,
  // timed out): the next send checks the connection before it compresses.
  // Flusher only.
  bool unanswered = false;
};

base::Result<std::string> encodeNDJSON(std::span<const event::Event> events) {
  std::string out;
  for (const auto& ev : events) {
    if (auto r = AppendJSONLine(out, ev); !r) return base::Fail(r.error());
  }
  return out;
}

NDJSONPart encodeNDJSON(std::span<const event::Event> events,
                        std::size_t maxBytes, std::string& out) {
  NDJSONPart p;
  for (const auto& ev : events) {
    const std::size_t before = out.size();
    if (auto r = AppendJSONLine(out, ev); !r) {
      if (!p.error) p.error = std::move(r.error());
    } else if (out.size() > maxBytes && before > 0) {
      out.resize(before);  // the record starts the next part
      break;
    }
    ++p.records;
    if (out.size() >= maxBytes) break;
  }
  return p;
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
    sys::Disk& disk = cfg.Disk != nullptr ? *cfg.Disk : sys::RealDisk();
    if (auto r = disk.MakeDirs(cfg.SpoolDir); !r) {
      return base::Fail(base::Error::Wrap("collector: spool dir: ", r.error()));
    }
  }
  // The run goes on: a collector on the same network segment may be what
  // the operator wants, but it should be a choice made knowingly.
  if (const auto host = ClearTextHost(cfg.URL); !host.empty()) {
    base::Log("collector: " + std::string(host) +
              " is not a loopback address and the URL is http://: the "
              "sensor key and the records travel unencrypted");
  }
  std::string url = cfg.URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/v1/ingest";
  return std::unique_ptr<Sink>(
      new collectorSink(std::move(cfg), std::move(url), std::move(own)));
}

collectorSink::collectorSink(CollectorConfig c, std::string u,
                             std::unique_ptr<HttpClient> own)
    : cfg(std::move(c)),
      url(std::move(u)),
      ownClient(std::move(own)),
      client(cfg.Client != nullptr ? cfg.Client : ownClient.get()),
      clock(cfg.Clock != nullptr ? *cfg.Clock : base::RealClock()) {
  if (!cfg.SpoolDir.empty()) {
    spoolDir.emplace(cfg.Disk != nullptr ? *cfg.Disk : sys::RealDisk(),
                     cfg.SpoolDir, static_cast<std::size_t>(cfg.MaxSpool),
                     kMaxBody);
    spoolDir->RemoveStaleTemporaries();
  }
  // Started last, once every member it touches exists.
  wg = std::thread([this] { run(); });
}

collectorSink::~collectorSink() { (void)Close(); }

base::Result<void> collectorSink::Close() {
  std::lock_guard closing(closeMu);
  if (!wg.joinable()) return {};
  {
    std::lock_guard lock(wakeMu);
    done = true;
  }
  wake.notify_one();
  wg.join();
  return {};
}

base::Result<void> collectorSink::CloseForShutdown() {
  shuttingDown.store(true);
  // A post under way could hold the close for its whole Timeout, longer
  // than Windows waits: it ends now, and its batch goes to the spool.
  if (spoolDir) client->Cancel();
  return Close();
}

base::Result<void> collectorSink::Emit(const event::Event& ev) {
  std::size_t n;
  {
    std::lock_guard lock(mu);
    buf.push_back(ev);
    n = buf.size();
  }
  if (static_cast<std::int64_t>(n) >= cfg.BatchSize) nudge();
  return {};
}

void collectorSink::nudge() {
  {
    std::lock_guard lock(wakeMu);
    if (trigger) return;  // one wake is already waiting
    trigger = true;
  }
  wake.notify_one();
}

void collectorSink::run() {
  Ticker ticker(clock.Now(), cfg.FlushEvery);
  std::unique_lock lock(wakeMu);
  for (;;) {
    clock.WaitUntil(wake, lock, ticker.next(), [&] {
      return done || trigger || clock.Now() >= ticker.next();
    });
    // Close ends the loop even when a token or a tick is pending: the final
    // flush takes whatever they would have flushed.
    const bool last = done;
    if (!last) {
      // A flush woken by a token leaves the ticker alone, so a pending tick
      // is served by the next round.
      if (trigger) {
        trigger = false;
      } else if (!ticker.take(clock.Now())) {
        continue;
      }
    }
    lock.unlock();
    // At a shutdown the final batch goes to the disk: a post and a drain
    // could outlast the seconds Windows gives the process.
    flush(last && shuttingDown.load() && spoolDir.has_value(), last);
    if (last) return;
    lock.lock();
  }
}

void collectorSink::flush(bool spoolOnly, bool last) {
  std::vector<event::Event> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(buf);  // buf starts afresh, with no storage kept
  }
  if (batch.empty()) {
    if (!spoolOnly) drainSpool(false);
    return;
  }
  if (spoolOnly) {
    base::Log("collector: system shutting down; spooling " +
              std::to_string(batch.size()) + " events for the next start");
  }
  // Parts go in record order. Once one has failed, the rest of the batch is
  // spooled untried: there is no retry inside a flush, and a collector that
  // is down must not cost one Timeout per part.
  bool failed = false;
  std::size_t posted = 0;
  std::span<const event::Event> left(batch);
  while (!left.empty()) {
    part.clear();
    const NDJSONPart p = encodeNDJSON(left, kMaxBody, part);
    left = left.subspan(p.records);
    if (p.error) {
      base::Log("collector: encode batch: " + p.error->message());
      continue;
    }
    if (spoolOnly) {
      spool(part);
      continue;
    }
    if (failed) {
      base::Log("collector: send " + std::to_string(p.records) +
                " events not tried (an earlier part of the batch failed); "
                "spooling");
      spool(part);
      continue;
    }
    const Delivery d = deliver(part, p.records);
    posted += d.ackedLines;
    if (d.delivered) continue;
    failed = true;
    base::Log("collector: send " + std::to_string(p.records - d.ackedLines) +
              " events failed (" + d.error->message() + "); spooling");
    spool(std::string_view(part).substr(d.acked));
  }
  // Keep no megabyte between flushes.
  part = std::string();
  if (last && posted > 0) {
    base::Log("collector: closing: " + std::to_string(posted) +
              " events posted");
  }
  // As after any successful post; a batch that only failed to encode
  // sent nothing, and drains nothing.
  if (!failed && posted > 0) drainSpool(true);
}

base::Result<void> collectorSink::send(std::string_view body, int& status) {
  status = 0;
  // While the collector cannot be reached, every batch would be compressed
  // only to be refused, and a cycle that takes longer the larger its batch
  // lets the next batch grow larger still. So after a post that got no
  // answer, the next one first checks that a connection can be opened. The
  // check's time counts against the post's Timeout: a send never waits on
  // the network for longer than one Timeout in all.
  auto budget = cfg.Timeout;
  if (unanswered) {
    const auto start = clock.Now();
    if (auto r = client->Connect(url, start + budget); !r) return r;
    budget -= clock.Now() - start;
    unanswered = false;
  }
  std::string gz;
  if (auto r = gzip.Compress(body, gz); !r) return r;
  const auto deadline = clock.Now() + budget;
  const HttpHeader headers[] = {
      {"Authorization", "Bearer " + cfg.Key},
      {"Content-Type", "application/x-ndjson"},
      {"Content-Encoding", "gzip"},
  };
  auto answer = client->Post(url, headers, gz, deadline);
  if (!answer) {
    unanswered = true;
    return base::Fail(answer.error());
  }
  if (*answer / 100 == 2) return {};
  status = *answer;
  return base::Fail("ingest returned HTTP " + std::to_string(*answer));
}

collectorSink::Delivery collectorSink::deliver(std::string_view lines,
                                               std::size_t n) {
  int status = 0;
  auto r = send(lines, status);
  if (r) {
    return {.acked = lines.size(), .ackedLines = n, .status = 0, .error = {}};
  }
  // Refused as too large by the collector or the proxy in front of it:
  // halves may pass where the whole did not.
  if (status == kPayloadTooLarge && n > 1) {
    const std::size_t half = n / 2;
    const std::size_t cut = AfterLines(lines, half);
    Delivery first = deliver(lines.substr(0, cut), half);
    if (!first.delivered) return first;
    Delivery second = deliver(lines.substr(cut), n - half);
    second.acked += cut;
    second.ackedLines += half;
    return second;
  }
  return {.delivered = false,
          .acked = 0,
          .ackedLines = 0,
          .status = status,
          .error = std::move(r.error())};
}

// ---- the spool directory -------------------------------------------------

void collectorSink::spool(std::string_view body) {
  if (!spoolDir) {
    base::Log("collector: spooling disabled, dropping batch (" +
              std::to_string(body.size()) + " bytes)");
    return;
  }
  auto written = spoolDir->Put(body);
  if (!written.result) {
    base::Log("collector: write spool " + written.path + ": " +
              written.result.error().message());
  }
}

void collectorSink::drainSpool(bool healthy) {
  if (!spoolDir) return;
  // A FIFO would hold the drain for ever and a link would upload whatever it
  // names with the sensor's key: only regular files are read, and the others
  // are named once per drain.
  std::vector<std::string> skipped;
  for (const auto& path : spoolDir->Files(&skipped)) {
    // The system is ending the process: what is left waits for the next
    // start rather than holding up the end.
    if (shuttingDown.load()) break;
    auto body = spoolDir->Read(path);
    if (!body) {
      // No right to read it, or a scanner holds it open: it may be
      // readable by the next drain.
      base::Log("collector: spool: read failed, kept for the next drain (" +
                body.error().message() + ")");
      continue;
    }
    if (!*body) {
      skipped.push_back(path);
      continue;
    }
    // This file and the later ones wait.
    if (!drainFile(path, **body, healthy)) break;
  }
  if (!skipped.empty()) {
    base::Log("collector: spool: skipping " + std::to_string(skipped.size()) +
              " entries that are not regular files, the first " + skipped[0]);
  }
}

bool collectorSink::drainFile(const std::string& path, std::string_view content,
                              bool& healthy) {
  // A file written by an earlier version, or for a collector that took
  // larger bodies, goes in parts; the lines a part delivered are not sent
  // again when a later part fails.
  std::size_t acked = 0;
  do {
    const std::string_view rest = content.substr(acked);
    const std::string_view piece = FrontPart(rest, kMaxBody);
    const Delivery d = deliver(piece, CountLines(piece));
    acked += d.acked;
    if (d.delivered || d.acked > 0) healthy = true;
    if (d.delivered) continue;
    if (acked > 0) {
      if (auto r = spoolDir->Rewrite(path, content.substr(acked)); !r) {
        base::Log("collector: spool: rewrite " + path + ": " +
                  r.error().message());
      }
    }
    if (healthy && RefusedForGood(d.status)) {
      // First in line, it would hold up every file behind it for ever.
      auto aside = spoolDir->SetAside(path);
      if (!aside) {
        base::Log("collector: spool: " + path + " refused (" +
                  d.error->message() +
                  "); set aside failed: " + aside.error().message());
      } else {
        base::Log("collector: spool: " + path + " refused (" +
                  d.error->message() + "); set aside as " + *aside);
      }
      return true;
    }
    base::Log("collector: spool: send " + path + " failed (" +
              d.error->message() + "); kept for a later drain");
    return false;
  } while (acked < content.size());
  (void)spoolDir->Remove(path);
  return true;
}

// ---- CollectorTestHelper ---------------------------------------------------

namespace {
collectorSink& Collector(Sink& s) { return static_cast<collectorSink&>(s); }
}  // namespace

const CollectorConfig& CollectorTestHelper::Config(Sink& s) {
  return Collector(s).cfg;
}
const std::string& CollectorTestHelper::IngestURL(Sink& s) {
  return Collector(s).url;
}
HttpClient* CollectorTestHelper::Client(Sink& s) { return Collector(s).client; }
bool CollectorTestHelper::WakePending(Sink& s) {
  collectorSink& c = Collector(s);
  std::lock_guard lock(c.wakeMu);
  return c.trigger;
}

}  // namespace sorix::sink
