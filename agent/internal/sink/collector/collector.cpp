// The collector sink (see collector.h) and its spool directory: one file
// per undelivered batch, named "<wall-clock ns>-<pid mod 1e6, 6 digits>.ndjson"
// so that name order is write order. Everything runs on the sink's flusher
// thread, except Emit and Close, and except that the finisher's thread
// flushes, renames and trims after each new spool file.
#include "agent/internal/sink/collector/collector.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <map>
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
#include "agent/internal/sink/collector/blocks.h"
#include "agent/internal/sink/collector/collector_test_helper.h"
#include "agent/internal/sink/collector/finisher.h"
#include "agent/internal/sink/collector/gzip.h"
#include "agent/internal/sink/collector/ticker.h"
#include "agent/internal/sink/jsonline/jsonline.h"
#include "agent/internal/sys/sys.h"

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

constexpr std::string_view kSpoolSuffix = ".ndjson";
constexpr std::string_view kTemporarySuffix = ".ndjson.tmp";
// The process part of a spool file's name is the process ID modulo this.
constexpr std::uint32_t kPIDModulus = 1000000;

std::string SpoolFileName() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char name[64];
  std::snprintf(name, sizeof name, "%" PRId64 "-%06" PRIu32 ".ndjson",
                static_cast<std::int64_t>(ns), sys::CurrentPID() % kPIDModulus);
  return name;
}

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The process part of a temporary spool file's name,
// ".<ns>-<6 digits>.ndjson.tmp"; nullopt for any other name.
std::optional<std::uint32_t> TemporaryOwner(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) {
    return std::nullopt;
  }
  name.remove_prefix(1);
  name.remove_suffix(kTemporarySuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view ns = name.substr(0, dash);
  const std::string_view pid = name.substr(dash + 1);
  if (!AllDigits(ns) || pid.size() != 6 || !AllDigits(pid)) {
    return std::nullopt;
  }
  std::uint32_t owner = 0;
  std::from_chars(pid.data(), pid.data() + pid.size(), owner);
  return owner;
}

// Creates the temporary file `tmp` and writes `body` into it. A failure
// removes the file.
base::Result<std::unique_ptr<sys::WritableFile>> WriteTemporary(
    sys::Disk& disk, const std::string& tmp,
    std::span<const std::string_view> body) {
  auto f = disk.CreateNew(tmp);
  if (!f) {
    // Left over from a crash of a process that had this ID before.
    (void)disk.RemoveFile(tmp);
    f = disk.CreateNew(tmp);
    if (!f) return base::Fail(f.error());
  }
  for (const auto piece : body) {
    if (auto r = (*f)->Write(piece); !r) {
      (void)(*f)->Close();
      (void)disk.RemoveFile(tmp);
      return base::Fail(r.error());
    }
  }
  return f;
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
  // The spool directory.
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
  sys::Disk& disk_;
  base::Clock& clock_;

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
    sys::Disk& disk = cfg.Disk != nullptr ? *cfg.Disk : sys::RealDisk();
    if (auto r = disk.MakeDirs(cfg.SpoolDir); !r) {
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
      client(cfg.Client != nullptr ? cfg.Client : ownClient_.get()),
      disk_(cfg.Disk != nullptr ? *cfg.Disk : sys::RealDisk()),
      clock_(cfg.Clock != nullptr ? *cfg.Clock : base::RealClock()) {
  if (!cfg.SpoolDir.empty()) {
    removeStaleTemporaries();
    finisher_ = std::make_unique<FileFinisher>(
        kMaxUnfinishedSpool,
        [this](const std::string& path, base::Result<void> result) {
          spoolWritten(path, std::move(result));
        },
        disk_);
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
  Ticker ticker(clock_.Now(), cfg.FlushEvery);
  std::unique_lock lock(wakeMu_);
  for (;;) {
    clock_.WaitUntil(wake_, lock, ticker.next(), [&] {
      return done || trigger || clock_.Now() >= ticker.next();
    });
    // Close ends the loop even when a token or a tick is pending: the final
    // flush takes whatever they would have flushed.
    const bool last = done;
    if (!last) {
      // A flush woken by a token leaves the ticker alone, so a pending tick
      // is served by the next round.
      if (trigger) {
        trigger = false;
      } else if (!ticker.take(clock_.Now())) {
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
    const auto start = clock_.Now();
    if (auto r = client->Connect(url, start + budget); !r) return r;
    budget -= clock_.Now() - start;
    unanswered_ = false;
  }
  std::string gz;
  if (auto r = gzip_.Compress(body, gz); !r) return r;
  const auto deadline = clock_.Now() + budget;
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

// ---- the spool directory -------------------------------------------------

void collectorSink::removeStaleTemporaries() {
  auto entries = disk_.ReadDir(cfg.SpoolDir);
  if (!entries) return;
  // A process that is gone cannot finish its temporary files, and what they
  // hold was never more than a batch in its memory. The ID in a name is cut
  // to six digits, so a name is kept while any running process could be
  // its writer.
  std::map<std::uint32_t, bool> live;
  for (const sys::DirEntry& e : *entries) {
    if (e.type != sys::DirEntry::Type::kRegular) continue;
    const auto owner = TemporaryOwner(e.name);
    if (!owner) continue;
    auto [at, added] = live.try_emplace(*owner, false);
    if (added) at->second = sys::OtherProcessMayHaveID(*owner, kPIDModulus);
    if (!at->second)
      (void)disk_.RemoveFile(sys::JoinPath(cfg.SpoolDir, e.name));
  }
}

void collectorSink::spool(Body body) {
  if (cfg.SpoolDir.empty()) {
    std::size_t size = 0;
    for (const auto piece : body) size += piece.size();
    base::Log("collector: spooling disabled, dropping batch (" +
              std::to_string(size) + " bytes)");
    return;
  }
  const std::string name = SpoolFileName();
  const std::string path = sys::JoinPath(cfg.SpoolDir, name);
  const std::string tmp = sys::JoinPath(cfg.SpoolDir, "." + name + ".tmp");
  auto f = WriteTemporary(disk_, tmp, body);
  if (!f) {
    spoolWritten(path, base::Fail(f.error()));
    return;
  }
  // The name only ever holds a whole batch: the finisher flushes the file to
  // the disk before it renames it, and then calls spoolWritten.
  finisher_->Finish(std::move(*f), tmp, path);
}

void collectorSink::spoolWritten(const std::string& path,
                                 base::Result<void> result) {
  if (!result) {
    base::Log("collector: write spool " + path + ": " +
              result.error().message());
    return;
  }
  trimSpool();
}

void collectorSink::trimSpool() {
  const auto files = spoolFiles(nullptr);
  const auto max = static_cast<std::size_t>(cfg.MaxSpool);
  if (files.size() <= max) return;
  for (std::size_t i = 0; i < files.size() - max; ++i) {
    (void)disk_.RemoveFile(files[i]);
  }
}

void collectorSink::drainSpool() {
  if (cfg.SpoolDir.empty()) return;
  // Batches spooled before this drain are sent by it; and while it runs the
  // finisher is idle, so no trim works on the directory at the same time.
  finisher_->WaitIdle();
  // A FIFO would hold the drain for ever and a link would upload whatever it
  // names with the sensor's key: only regular files are read, and the others
  // are named once per drain.
  std::vector<std::string> skipped;
  for (const auto& path : spoolFiles(&skipped)) {
    // The system is ending the process: what is left waits for the next
    // start rather than holding up the end.
    if (shutdown_.load()) break;
    auto body = disk_.ReadRegularFile(path);
    if (!body) {
      (void)disk_.RemoveFile(path);
      continue;
    }
    if (!*body) {
      skipped.push_back(path);
      continue;
    }
    const std::string_view whole = **body;
    if (!send(Body(&whole, 1))) break;  // this file and the later ones wait
    (void)disk_.RemoveFile(path);
  }
  if (!skipped.empty()) {
    base::Log("collector: spool: skipping " + std::to_string(skipped.size()) +
              " entries that are not regular files, the first " + skipped[0]);
  }
}

std::vector<std::string> collectorSink::spoolFiles(
    std::vector<std::string>* skipped) const {
  auto entries = disk_.ReadDir(cfg.SpoolDir);
  if (!entries) return {};
  // Every entry's name is a plain one (the listing gives no "." or ".."),
  // so each joins the directory as "x" does: the cleaned directory part is
  // worked out once, not for every file on every flush that spools.
  std::string dir = sys::JoinPath(cfg.SpoolDir, "x");
  dir.pop_back();
  std::vector<std::string> files;
  for (const sys::DirEntry& e : *entries) {
    if (!e.name.ends_with(kSpoolSuffix)) continue;
    // The entry's own type, from the listing: a symbolic link is not a file
    // of ours, whatever it points to.
    if (e.type == sys::DirEntry::Type::kRegular) {
      files.push_back(dir + e.name);
    } else if (e.type == sys::DirEntry::Type::kOther && skipped != nullptr) {
      skipped->push_back(dir + e.name);
    }
  }
  std::sort(files.begin(), files.end());
  if (skipped != nullptr) std::sort(skipped->begin(), skipped->end());
  return files;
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
bool CollectorTestHelper::ShuttingDown(Sink& s) {
  return Collector(s).shutdown_.load();
}
bool CollectorTestHelper::WakePending(Sink& s) {
  collectorSink& c = Collector(s);
  std::lock_guard lock(c.wakeMu_);
  return c.trigger;
}

}  // namespace sorix::sink
