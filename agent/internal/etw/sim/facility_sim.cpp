#include "agent/internal/etw/sim/facility_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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

class SimConsumer : public Consumer {
 public:
  SimConsumer(SimFacility& f, std::stop_token ctx)
      : f_(f), queue_(kRecordQueueCapacity), relay_(ctx, Relay{&stop_}) {}

  ~SimConsumer() override { Stop(); }

  void Attach(Session& s) override {
    std::lock_guard lock(mu_);
    attached_.push_back(s.name());
  }

  base::Result<void> Start() override {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return base::Fail("consumer: already started");
    std::vector<EventFilter> traces;
    SimFacility::Source source;
    std::optional<base::Error> injected;
    {
      std::lock_guard machine(f_.mu_);
      for (const auto& name : attached_) {
        auto it = f_.sessions_.find(name);
        if (it == f_.sessions_.end()) {
          return base::Fail(
              base::Error::Wrap("failed to open trace " + name + ": ",
                                WindowsError(kErrorWmiInstanceNotFound)));
        }
        traces.emplace_back(it->second.providers);
      }
      source = f_.source_;
      injected = f_.consumerError_;
    }
    started_ = true;
    active_ = static_cast<int>(traces.size());
    if (traces.empty()) queue_.close();  // nothing to process
    for (auto& filter : traces) {
      threads_.emplace_back(
          [this, filter = std::move(filter), source, injected] {
            Process(filter, source, injected);
            if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
              queue_.close();
            }
          });
    }
    return {};
  }

  RecordQueue& Records() override { return queue_; }

  void Stop() override {
    stop_.request_stop();
    // A second caller waits here until the first has joined the threads, so
    // both return with the queue closed.
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    queue_.close();
  }

  std::optional<base::Error> LastError() const override {
    std::lock_guard lock(errMu_);
    return lastError_;
  }

 private:
  struct Relay {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };

  void SetLastError(base::Error e) {
    std::lock_guard lock(errMu_);
    lastError_ = std::move(e);
  }

  // Queues `rec` unless cancelled first; false when processing must end.
  bool Deliver(Record rec) {
    if (!queue_.push(std::move(rec), stop_.get_token())) return false;
    f_.queued_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void Process(const EventFilter& filter, const SimFacility::Source& source,
               const std::optional<base::Error>& injected) {
    NameStandInThread();
    if (injected) SetLastError(*injected);
    const std::stop_token stop = stop_.get_token();
    switch (source.kind) {
      case SimFacility::Source::Kind::kNothing:
        WaitForStop(stop);
        return;
      case SimFacility::Source::Kind::kRecords: {
        for (const auto& r : *source.records) {
          if (stop.stop_requested()) return;
          if (!filter.Allows(r)) continue;
          if (!Deliver(r)) return;
        }
        if (!source.thenEnd) WaitForStop(stop);
        return;
      }
      case SimFacility::Source::Kind::kFile: {
        Pacer paced(source.rate, stop,
                    [this](Record r) { return Deliver(std::move(r)); });
        // A trace log recorded on Windows is told by its first bytes.
        if (IsEtlFile(source.path)) {
          ReplayEtlFile(
              source.path, filter.providers(), stop,
              [&paced](Record r) { return paced.Add(std::move(r)); },
              [this](base::Error e) { SetLastError(std::move(e)); });
        } else {
          ReadTraceFile(source.path, filter, stop, paced);
        }
        paced.Finish();
        return;
      }
    }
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
  RecordQueue queue_;
  std::stop_source stop_;
  std::stop_callback<Relay> relay_;  // after stop_: ctx stops the consumer

  std::mutex mu_;  // guards the members below and serialises Start and Stop
  std::vector<std::string> attached_;
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
  std::atomic<int> active_{0};  // processing threads still running

  mutable std::mutex errMu_;
  std::optional<base::Error> lastError_;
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
  source_ = Source{};
  source_.kind = Source::Kind::kRecords;
  source_.records =
      std::make_shared<const std::vector<Record>>(std::move(records));
  source_.thenEnd = thenEnd;
}

void SimFacility::DeliverTraceFile(std::string path, std::uint64_t rate) {
  std::lock_guard lock(mu_);
  source_ = Source{};
  source_.kind = Source::Kind::kFile;
  source_.path = std::move(path);
  source_.rate = rate;
}

void SimFacility::DeliverNothing() {
  std::lock_guard lock(mu_);
  source_ = Source{};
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

std::unique_ptr<Consumer> SimFacility::NewConsumer(std::stop_token ctx) {
  return std::make_unique<SimConsumer>(*this, std::move(ctx));
}

base::Result<std::uint64_t> SimFacility::StartLocked(const std::string& name) {
  ++counters_.startAttempts;
  if (denyStart_) return base::Fail(WindowsError(kErrorAccessDenied));
  auto it = sessions_.find(name);
  if (it != sessions_.end()) {
    // StartTrace gives ERROR_ALREADY_EXISTS: stop that session by name and
    // start ours in its place.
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
