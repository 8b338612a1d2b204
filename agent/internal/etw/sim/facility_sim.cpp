#include "agent/internal/etw/sim/facility_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "agent/internal/etw/sim/etl_replay.h"
#include "agent/internal/etw/sim/pacing_sim.h"
#include "agent/internal/etw/sim/templates.h"
#include "agent/internal/etw/sim/trace_sim.h"
#include "agent/internal/sys/file.h"

namespace sorix::etw {
namespace {

struct WindowsErrorText {
  std::int64_t code;
  std::string_view text;
};

// The texts Windows gives (FormatMessage, system table, English) for the few
// errors the simulated machine produces.
constexpr WindowsErrorText kWindowsErrors[] = {
    {kErrorAccessDenied, "Access is denied."},
    {kErrorAlreadyExists,
     "Cannot create a file when that file already exists."},
    {kErrorWmiInstanceNotFound,
     "The instance name passed was not recognized as valid by a WMI data "
     "provider."},
};

// Reads in large blocks: a replayed trace can hold millions of lines.
constexpr std::size_t kReadBlock = 1 << 20;
// A trace line longer than this is skipped (and reported) rather than held
// in memory whole; real ETW events are at most 64 KiB.
constexpr std::size_t kMaxLine = 16 << 20;

// A file descriptor owned by this scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Which events of a trace reach the consumer: those of providers enabled on
// its session, and of those enabled with an event-ID list only the listed
// IDs, as ETW's own filtering would give.
class EventFilter {
 public:
  explicit EventFilter(const std::vector<Provider>& providers)
      : providers_(providers) {
    for (const auto& p : providers) {
      auto it = std::find_if(allowed_.begin(), allowed_.end(),
                             [&](const Entry& e) { return e.name == p.name; });
      if (it == allowed_.end()) it = allowed_.insert(allowed_.end(), Entry{});
      it->name = p.name;
      it->tail = Tail(p.name);
      it->ids = p.eventIDs;  // the last list given for a name counts
    }
  }

  bool Allows(const Record& r) const {
    const std::string_view name = r.provider;
    const std::uint64_t tail = Tail(name);
    for (const Entry& e : allowed_) {
      // The names share long prefixes ("Microsoft-Windows-"): their
      // lengths and last eight bytes tell them apart before a full compare.
      if (e.name.size() != name.size() || e.tail != tail || e.name != name) {
        continue;
      }
      return e.ids.empty() ||
             std::find(e.ids.begin(), e.ids.end(), r.id) != e.ids.end();
    }
    return false;
  }

  // The session's providers, as enabled.
  const std::vector<Provider>& providers() const { return providers_; }

 private:
  struct Entry {
    std::string name;
    std::uint64_t tail = 0;          // Tail(name)
    std::vector<std::uint16_t> ids;  // empty: every event
  };

  // The last eight bytes of `s` (all of a shorter one), as one integer.
  static std::uint64_t Tail(std::string_view s) {
    std::uint64_t v = 0;
    const std::size_t n = std::min<std::size_t>(s.size(), 8);
    std::memcpy(&v, s.data() + s.size() - n, n);
    return v;
  }

  std::vector<Provider> providers_;
  // The enabled providers, a handful, each named once.
  std::vector<Entry> allowed_;
};

void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace

base::Error WindowsError(std::int64_t code) {
  for (const auto& e : kWindowsErrors) {
    if (e.code == code) return base::Error(std::string(e.text), code);
  }
  return base::Error("winerror " + std::to_string(code), code);
}

std::vector<std::pair<std::string, Guid>> DefaultSimProviders() {
  namespace k = known_provider;
  return {
      {k::kKernelProcess, k::kKernelProcessGuid},
      {k::kDnsClient, k::kDnsClientGuid},
      {k::kKernelNetwork, k::kKernelNetworkGuid},
      {k::kPowerShell, k::kPowerShellGuid},
      {k::kPowerShellCore, k::kPowerShellCoreGuid},
  };
}

Guid MadeUpGuid(std::string_view name) {
  // Two FNV-1a hashes of the name with different starting values.
  auto fnv = [name](std::uint64_t h) {
    for (const char c : name) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    return h;
  };
  const std::uint64_t hi = fnv(0xcbf29ce484222325ULL);
  const std::uint64_t lo = fnv(0x84222325cbf29ce4ULL);
  Guid g;
  g.data1 = static_cast<std::uint32_t>(hi >> 32);
  g.data2 = static_cast<std::uint16_t>(hi >> 16);
  g.data3 = static_cast<std::uint16_t>(hi);
  for (int i = 0; i < 8; ++i) {
    g.data4[i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return g;
}

// A session object of the agent; what runs on the machine is kept in the
// facility, under its lock.
class SimSession : public Session {
 public:
  SimSession(SimFacility& f, std::string name)
      : f_(f), name_(std::move(name)) {}

  const std::string& name() const override { return name_; }

  base::Result<void> Enable(const Provider& p) override {
    std::lock_guard lock(f_.mu_);
    auto it = f_.sessions_.find(name_);
    // Not running on the machine (never started, a failed start, stopped,
    // or the name belongs to someone else's session): start it now.
    if (it == f_.sessions_.end() || it->second.instance != instance_) {
      auto started = f_.StartLocked(name_);
      if (!started) return base::Fail(started.error());
      instance_ = *started;
      it = f_.sessions_.find(name_);
    }
    SetEnabled(it->second.providers, p);
    SetEnabled(enabled_, p);
    return {};
  }

  base::Result<void> Stop() override {
    std::lock_guard lock(f_.mu_);
    auto it = f_.sessions_.find(name_);
    if (it == f_.sessions_.end()) {
      return base::Fail(WindowsError(kErrorWmiInstanceNotFound));
    }
    it->second.running->request_stop();
    f_.sessions_.erase(it);
    ++f_.counters_.stops;
    return {};
  }

  base::Result<Losses> Lost() override {
    std::lock_guard lock(f_.mu_);
    auto it = f_.sessions_.find(name_);
    if (it == f_.sessions_.end()) {
      return base::Fail(WindowsError(kErrorWmiInstanceNotFound));
    }
    return it->second.lost;
  }

  std::vector<Provider> Enabled() const override {
    std::lock_guard lock(f_.mu_);
    return enabled_;
  }

 private:
  SimFacility& f_;
  const std::string name_;
  std::uint64_t instance_ = 0;     // under f_.mu_; 0: never started
  std::vector<Provider> enabled_;  // under f_.mu_
};

// The trace of one session as a consumer opened it: replays the machine's
// source through the session's filter. Ends when the source does, or once
// the session is stopped (after what its buffers held) or the trace closed.
class SimTrace : public Trace {
 public:
  SimTrace(SimFacility& f, EventFilter filter, SimFacility::Source source,
           std::optional<base::Error> injected, std::stop_token sessionStop)
      : f_(f),
        filter_(std::move(filter)),
        source_(std::move(source)),
        injected_(std::move(injected)),
        sessionStop_(std::move(sessionStop)) {}

  std::optional<base::Error> Process(TraceOutput& out) override {
    NameStandInThread();
    out_ = &out;
    if (injected_) SetLastError(*injected_);
    // Ends every wait below: the session stopped, or the trace closed.
    std::stop_source end;
    std::stop_callback onClose(closed_.get_token(),
                               [&] { end.request_stop(); });
    std::stop_callback onSessionStop(sessionStop_, [&] { end.request_stop(); });
    const bool more = Replay(end.get_token());
    // A session stopped while its trace is open hands over its buffers.
    if (more && sessionStop_.stop_requested() &&
        !closed_.get_token().stop_requested()) {
      for (const auto& r : *source_.atStop) {
        if (filter_.Allows(r) && !Deliver(r)) break;
      }
    }
    return std::nullopt;
  }

  void Close() override { closed_.request_stop(); }

 private:
  void SetLastError(base::Error e) { out_->Note(std::move(e)); }

  // Queues `rec`; false when processing must end.
  bool Deliver(Record rec) {
    if (!out_->Deliver(std::move(rec))) return false;
    f_.queued_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Replays the source until it ends or `stop` is requested; false when the
  // consumer gave up on a record.
  bool Replay(std::stop_token stop) {
    const SimFacility::Source& source = source_;
    switch (source.kind) {
      case SimFacility::Source::Kind::kNothing:
        WaitForStop(stop);
        return true;
      case SimFacility::Source::Kind::kRecords: {
        // Events logged before a stop are all delivered: only a close ends
        // the list early.
        const std::stop_token closed = closed_.get_token();
        for (const auto& r : *source.records) {
          if (closed.stop_requested()) return true;
          if (!filter_.Allows(r)) continue;
          if (!Deliver(r)) return false;
        }
        if (!source.thenEnd) WaitForStop(stop);
        return true;
      }
      case SimFacility::Source::Kind::kFile: {
        bool more = true;  // false once the consumer refused a record
        Pacer paced(source.rate, stop,
                    [&](Record r) { return more = Deliver(std::move(r)); });
        // A trace log recorded on Windows is told by its first bytes.
        if (IsEtlFile(source.path)) {
          ReplayEtlFile(
              source.path, filter_.providers(), stop,
              [&paced](Record r) { return paced.Add(std::move(r)); },
              [this](base::Error e) { SetLastError(std::move(e)); });
        } else {
          ReadTraceFile(source.path, filter_, stop, paced);
        }
        // The last burst, when it falls due; a stop drops what is held.
        if (more) paced.Finish();
        return more;
      }
    }
    return true;
  }

  // Handles one complete line, queuing its record; false when processing
  // must end.
  bool HandleLine(const std::string& path, std::uint64_t lineNo,
                  std::string_view line, const EventFilter& filter,
                  Pacer& paced) {
    if (IsBlankTraceLine(line)) return true;
    auto rec = ParseTraceLine(line);
    if (!rec) {
      SetLastError(base::Error::Wrap(
          "trace " + path + ":" + std::to_string(lineNo) + ": ", rec.error()));
      return true;
    }
    if (!filter.Allows(*rec)) return true;
    return paced.Add(std::move(*rec));
  }

  // Replays the trace at `path` line by line, holding at most one block and
  // one line in memory. A FIFO is read as data arrives; a stop request ends
  // the wait at once through the wake pipe.
  void ReadTraceFile(const std::string& path, const EventFilter& filter,
                     std::stop_token stop, Pacer& paced) {
    // Non-blocking: opening a FIFO must not wait for a writer, and reads
    // happen only after poll() has said there is something to read.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
      SetLastError(sys::PathError("open", path, errno));
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      SetLastError(sys::PathError("pipe", path, errno));
      return;
    }
    UniqueFd wakeRead(fds[0]);
    UniqueFd wakeWrite(fds[1]);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    std::stop_callback wake(stop, [fd = wakeWrite.get()] {
      const char c = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    });

    std::vector<char> buf(kReadBlock);
    std::size_t begin = 0;    // start of the unhandled bytes
    std::size_t end = 0;      // end of the bytes read
    std::size_t scanned = 0;  // bytes after begin known to hold no line feed
    bool skipping = false;    // dropping the rest of an overlong line
    std::uint64_t lineNo = 0;
    while (true) {
      while (true) {
        if (stop.stop_requested()) return;
        const char* from = buf.data() + begin + scanned;
        const auto* nl = static_cast<const char*>(
            std::memchr(from, '\n', end - begin - scanned));
        if (nl == nullptr) {
          scanned = end - begin;
          break;
        }
        const auto nlPos = static_cast<std::size_t>(nl - buf.data());
        ++lineNo;
        if (!skipping &&
            !HandleLine(path, lineNo,
                        std::string_view(buf.data() + begin, nlPos - begin),
                        filter, paced)) {
          return;
        }
        skipping = false;
        begin = nlPos + 1;
        scanned = 0;
      }

      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      if (end == buf.size()) {
        if (buf.size() < kMaxLine) {
          buf.resize(std::min(buf.size() * 2, kMaxLine));
        } else {
          if (!skipping) {
            SetLastError(base::Error(
                "trace " + path + ":" + std::to_string(lineNo + 1) +
                ": line longer than " + std::to_string(kMaxLine) + " bytes"));
            skipping = true;
          }
          end = 0;
          scanned = 0;
        }
      }

      pollfd pfds[2] = {{file.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        SetLastError(sys::PathError("poll", path, errno));
        return;
      }
      if (pfds[1].revents != 0) return;  // stop requested
      if (pfds[0].revents == 0) continue;
      const ssize_t n = ::read(file.get(), buf.data() + end, buf.size() - end);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        SetLastError(sys::PathError("read", path, errno));
        return;
      }
      if (n == 0) {
        // End of the file, or the FIFO's last writer has gone: a last line
        // without its line feed still counts.
        if (end > 0 && !skipping) {
          HandleLine(path, lineNo + 1, std::string_view(buf.data(), end),
                     filter, paced);
        }
        return;
      }
      end += static_cast<std::size_t>(n);
    }
  }

  SimFacility& f_;
  const EventFilter filter_;
  const SimFacility::Source source_;
  const std::optional<base::Error> injected_;
  const std::stop_token sessionStop_;
  std::stop_source closed_;
  TraceOutput* out_ = nullptr;  // while Process runs
};

SimFacility::SimFacility() { SetProviders(DefaultSimProviders()); }

SimFacility::~SimFacility() = default;

void SimFacility::SetProviders(
    std::vector<std::pair<std::string, Guid>> providers) {
  std::lock_guard lock(mu_);
  providers_.clear();
  for (auto& [name, guid] : providers) {
    providers_.insert_or_assign(std::move(name), guid);
  }
}

void SimFacility::RegisterProvider(std::string name, Guid guid) {
  std::lock_guard lock(mu_);
  providers_.insert_or_assign(std::move(name), guid);
}

void SimFacility::DenySessionStart(bool deny) {
  std::lock_guard lock(mu_);
  denyStart_ = deny;
}

void SimFacility::LeaveSessionRunning(std::string name) {
  std::lock_guard lock(mu_);
  MachineSession s;
  s.instance = nextInstance_++;
  s.leftOver = true;
  sessions_.insert_or_assign(std::move(name), std::move(s));
}

void SimFacility::LoseOnSession(std::string_view name, std::uint64_t events,
                                std::uint64_t buffers) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(name);
  if (it == sessions_.end()) return;
  it->second.lost.events += events;
  it->second.lost.buffers += buffers;
}

void SimFacility::DeliverRecords(std::vector<Record> records, bool thenEnd) {
  std::lock_guard lock(mu_);
  auto held = std::move(source_.atStop);
  source_ = Source{};
  source_.atStop = std::move(held);
  source_.kind = Source::Kind::kRecords;
  source_.records =
      std::make_shared<const std::vector<Record>>(std::move(records));
  source_.thenEnd = thenEnd;
}

void SimFacility::DeliverTraceFile(std::string path, std::uint64_t rate) {
  std::lock_guard lock(mu_);
  auto held = std::move(source_.atStop);
  source_ = Source{};
  source_.atStop = std::move(held);
  source_.kind = Source::Kind::kFile;
  source_.path = std::move(path);
  source_.rate = rate;
}

void SimFacility::HoldUntilStop(std::vector<Record> records) {
  std::lock_guard lock(mu_);
  source_.atStop =
      std::make_shared<const std::vector<Record>>(std::move(records));
}

void SimFacility::SetLockDirectory(std::string dir) {
  std::lock_guard lock(mu_);
  lockDir_ = std::move(dir);
}

void SimFacility::DeliverNothing() {
  std::lock_guard lock(mu_);
  auto held = std::move(source_.atStop);
  source_ = Source{};
  source_.atStop = std::move(held);
}

void SimFacility::InjectConsumerError(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  consumerError_ = std::move(err);
}

std::vector<SimSessionInfo> SimFacility::RunningSessions() const {
  std::lock_guard lock(mu_);
  std::vector<SimSessionInfo> out;
  for (const auto& [name, s] : sessions_) {
    out.push_back({name, s.leftOver, s.providers});
  }
  return out;
}

SimCounters SimFacility::Counters() const {
  std::lock_guard lock(mu_);
  SimCounters c = counters_;
  c.queued = queued_.load(std::memory_order_relaxed);
  return c;
}

base::Result<Provider> SimFacility::ParseProvider(std::string_view spec) {
  return ParseProviderSpec(
      spec, [this](std::string_view name) -> std::optional<Guid> {
        std::lock_guard lock(mu_);
        auto it = providers_.find(name);
        if (it == providers_.end()) return std::nullopt;
        return it->second;
      });
}

std::unique_ptr<Session> SimFacility::NewSession(std::string name) {
  {
    std::lock_guard lock(mu_);
    ++counters_.sessionObjects;
  }
  return std::make_unique<SimSession>(*this, std::move(name));
}

base::Result<std::unique_ptr<Trace>> SimFacility::OpenTrace(Session& s) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s.name());
  if (it == sessions_.end()) {
    return base::Fail(WindowsError(kErrorWmiInstanceNotFound));
  }
  return std::unique_ptr<Trace>(std::make_unique<SimTrace>(
      *this, EventFilter(it->second.providers), source_, consumerError_,
      it->second.running->get_token()));
}

namespace {

// The in-process lock of a machine without a lock directory.
class ProcessLock : public MachineLock {
 public:
  explicit ProcessLock(std::atomic<bool>& held) : held_(held) {}
  ~ProcessLock() override { held_.store(false); }

 private:
  std::atomic<bool>& held_;
};

// flock on a file of the machine's directory: shared by every process that
// names the same directory, and let go by the system when its holder dies.
class FileLock : public MachineLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<MachineLock>> SimFacility::LockMachine() {
  std::string dir;
  {
    std::lock_guard lock(mu_);
    dir = lockDir_;
  }
  if (dir.empty()) {
    if (heldHere_.exchange(true)) return std::unique_ptr<MachineLock>();
    return std::unique_ptr<MachineLock>(
        std::make_unique<ProcessLock>(heldHere_));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(sys::PathError("mkdir", dir, errno));
  }
  const std::string path = dir + "/capture.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(sys::PathError("open", path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<MachineLock>();
    return base::Fail(sys::PathError("flock", path, err));
  }
  return std::unique_ptr<MachineLock>(std::make_unique<FileLock>(fd));
}

base::Result<std::uint64_t> SimFacility::StartLocked(const std::string& name) {
  ++counters_.startAttempts;
  if (denyStart_) return base::Fail(WindowsError(kErrorAccessDenied));
  auto it = sessions_.find(name);
  if (it != sessions_.end()) {
    // StartTrace gives ERROR_ALREADY_EXISTS: stop that session by name and
    // start ours in its place.
    it->second.running->request_stop();
    sessions_.erase(it);
    ++counters_.replaced;
    ++counters_.stops;
  }
  const std::uint64_t instance = nextInstance_++;
  sessions_[name].instance = instance;
  ++counters_.starts;
  return instance;
}

void ConfigureSimFromEnvironment(
    SimFacility& f, const std::function<const char*(const char*)>& getenv) {
  if (const char* v = getenv("SORIX_SIM_PROVIDERS")) {
    const auto defaults = DefaultSimProviders();
    std::vector<std::pair<std::string, Guid>> list;
    std::string_view rest = v;
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string_view name = rest.substr(0, comma);
      const auto first = name.find_first_not_of(" \t");
      name = first == std::string_view::npos
                 ? std::string_view()
                 : name.substr(first, name.find_last_not_of(" \t") - first + 1);
      if (!name.empty()) {
        auto known =
            std::find_if(defaults.begin(), defaults.end(),
                         [&](const auto& d) { return d.first == name; });
        list.emplace_back(
            name, known != defaults.end() ? known->second : MadeUpGuid(name));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    f.SetProviders(std::move(list));
  }
  if (const char* v = getenv("SORIX_SIM_TRACE"); v != nullptr && *v != '\0') {
    const auto rate = ParseSimRate(getenv("SORIX_SIM_RATE"));
    if (rate) {
      f.DeliverTraceFile(v, *rate);
    } else {
      // The run ends at once with the reason, not after a trace replayed
      // at a rate nobody asked for.
      f.DeliverRecords({});
      f.InjectConsumerError(rate.error());
    }
  }
  if (const char* v = getenv("SORIX_SIM_MACHINE"); v != nullptr && *v != '\0') {
    f.SetLockDirectory(v);
  } else {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    f.SetLockDirectory(
        ((ec ? std::filesystem::path("/tmp") : tmp) / "sorix-sim-machine")
            .string());
  }
  if (const char* v = getenv("SORIX_SIM_DENY_TRACE");
      v != nullptr && std::string_view(v) == "1") {
    f.DenySessionStart(true);
  }
}

Facility& SystemFacility() {
  // Never destroyed: a capture thread may still use it while the process
  // exits.
  static SimFacility* const facility = [] {
    auto* f = new SimFacility();
    ConfigureSimFromEnvironment(*f,
                                [](const char* k) { return std::getenv(k); });
    return f;
  }();
  return *facility;
}

}  // namespace sorix::etw
