// The ETW capture facility on Win32: providers resolved through TDH, one
// real-time session per Session object, and a consumer that runs
// ProcessTrace on a thread per opened trace.
#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/etw/etw_windows.h"
#include "agent/internal/etw/event_decoder.h"
#include "agent/internal/etw/facility.h"

namespace sorix::etw {
namespace {

class WinSession : public Session {
 public:
  explicit WinSession(std::string name)
      : name_(std::move(name)), wideName_(sys::win::Widen(name_)) {}

  const std::string& name() const override { return name_; }

  base::Result<void> Enable(const Provider& p) override {
    std::lock_guard lock(mu_);
    if (!handle_) {
      auto started = win::StartSession(wideName_);
      if (!started) return base::Fail(std::move(started.error()));
      handle_ = std::move(*started);
    }
    if (auto r = win::EnableProvider(handle_.get(), p); !r) return r;
    SetEnabled(enabled_, p);
    return {};
  }

  base::Result<void> Stop() override {
    std::lock_guard lock(mu_);
    return handle_.Stop();
  }

  base::Result<Losses> Lost() override {
    std::lock_guard lock(mu_);
    if (!handle_)
      return base::Fail(win::Win32Error(ERROR_WMI_INSTANCE_NOT_FOUND));
    win::TraceProperties query = win::TraceProperties::ForControl();
    const ULONG rc = ControlTraceW(handle_.get(), nullptr, query.get(),
                                   EVENT_TRACE_CONTROL_QUERY);
    if (rc != ERROR_SUCCESS) return base::Fail(win::Win32Error(rc));
    return Losses{.events = query.get()->EventsLost,
                  .buffers = query.get()->RealTimeBuffersLost};
  }

  std::vector<Provider> Enabled() const override {
    std::lock_guard lock(mu_);
    return enabled_;
  }

 private:
  const std::string name_;
  const std::wstring wideName_;
  mutable std::mutex mu_;
  win::SessionHandle handle_;  // empty until started, and once stopped
  std::vector<Provider> enabled_;
};

class WinConsumer : public Consumer {
 public:
  explicit WinConsumer(std::stop_token ctx)
      : queue_(kRecordQueueCapacity), relay_(ctx, Relay{&stop_}) {}

  ~WinConsumer() override { Stop(); }

  void Attach(Session& s) override {
    std::lock_guard lock(mu_);
    attached_.push_back(&s);
  }

  base::Result<void> Start() override {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return base::Fail("consumer: already started");
    std::vector<std::unique_ptr<Trace>> traces;
    for (Session* s : attached_) {
      auto t = std::make_unique<Trace>(*this, s->name(), s->Enabled());
      if (auto r = Open(*t); !r) return r;
      traces.push_back(std::move(t));
    }
    started_ = true;
    traces_ = std::move(traces);
    active_ = static_cast<int>(traces_.size());
    if (traces_.empty()) queue_.close();  // nothing to process
    for (auto& t : traces_) {
      Trace* trace = t.get();
      const TRACEHANDLE h = t->handle.get();
      t->thread = std::jthread([this, trace, h] { Process(*trace, h); });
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
    for (auto& t : traces_) t->handle.Close();
    for (auto& t : traces_) {
      if (t->thread.joinable()) t->thread.join();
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

  // One opened trace: what its processing thread and event callback use.
  struct Trace {
    Trace(WinConsumer& c, std::string n,
          std::optional<std::vector<Provider>> enabled)
        : owner(c),
          name(std::move(n)),
          wideName(sys::win::Widen(name)),
          decoder(source, std::move(enabled), sizeof(void*)),
          stop(c.stop_.get_token()) {}

    WinConsumer& owner;
    const std::string name;
    std::wstring wideName;  // OpenTraceW takes a non-const pointer
    win::TdhSchemaSource source;
    EventDecoder decoder;  // after source: it uses it
    const std::stop_token stop;
    win::TraceHandle handle;
    std::jthread thread;
  };

  // Opens t's real-time trace by its session's name.
  base::Result<void> Open(Trace& t) {
    // A session that is not running is only reported by ProcessTrace once
    // the processing thread runs; ask first, so that it fails here.
    win::TraceProperties query = win::TraceProperties::ForControl();
    const ULONG running = ControlTraceW(0, t.wideName.c_str(), query.get(),
                                        EVENT_TRACE_CONTROL_QUERY);
    if (running == ERROR_WMI_INSTANCE_NOT_FOUND) return OpenFailed(t, running);

    EVENT_TRACE_LOGFILEW log{};
    log.LoggerName = t.wideName.data();
    log.ProcessTraceMode =
        PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
    log.EventRecordCallback = &OnEvent;
    log.Context = &t;
    const TRACEHANDLE h = OpenTraceW(&log);
    if (h == INVALID_PROCESSTRACE_HANDLE) return OpenFailed(t, GetLastError());
    t.handle = win::TraceHandle(h);
    return {};
  }

  static base::Result<void> OpenFailed(const Trace& t, DWORD code) {
    return base::Fail(base::Error::Wrap("failed to open trace " + t.name + ": ",
                                        win::Win32Error(code)));
  }

  // The processing thread of `t`: ProcessTrace calls OnEvent for each event
  // until the trace is closed or its session stops.
  void Process(Trace& t, TRACEHANDLE h) {
    const ULONG st = ProcessTrace(&h, 1, nullptr, nullptr);
    if (st != ERROR_SUCCESS && st != ERROR_CANCELLED &&
        !t.stop.stop_requested()) {
      NoteError(base::Error::Wrap("failed to process trace " + t.name + ": ",
                                  win::Win32Error(st)));
    }
    if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) queue_.close();
  }

  static void WINAPI OnEvent(PEVENT_RECORD r) {
    auto* t = static_cast<Trace*>(r->UserContext);
    t->owner.Handle(*t, *r);
  }

  // Copies what the record needs out of `r` (which is valid only during
  // this call) and queues it, waiting while the queue is full unless the
  // consumer is stopped meanwhile.
  void Handle(Trace& t, const EVENT_RECORD& r) {
    if (t.stop.stop_requested()) return;
    // Nothing may unwind into ProcessTrace.
    try {
      std::optional<base::Error> err;
      std::optional<Record> rec = t.decoder.Decode(win::ViewOf(r), err);
      if (err) NoteError(std::move(*err));
      if (rec) {
        queue_.push(std::move(*rec), t.stop);
      }
    } catch (const std::exception& e) {
      NoteError(base::Error(std::string("etw: event of trace ") + t.name +
                            " dropped: " + e.what()));
    }
  }

  void NoteError(base::Error e) {
    std::lock_guard lock(errMu_);
    lastError_ = std::move(e);
  }

  RecordQueue queue_;
  std::stop_source stop_;
  std::stop_callback<Relay> relay_;  // after stop_: ctx stops the consumer

  std::mutex mu_;  // guards the members below and serialises Start and Stop
  std::vector<Session*> attached_;
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::unique_ptr<Trace>> traces_;
  std::atomic<int> active_{0};  // processing threads still running

  mutable std::mutex errMu_;
  std::optional<base::Error> lastError_;
};

class WinFacility : public Facility {
 public:
  base::Result<Provider> ParseProvider(std::string_view spec) override {
    auto registered = Registered();
    if (!registered) return base::Fail(std::move(registered.error()));
    const auto& names = **registered;
    return ParseProviderSpec(
        spec, [&names](std::string_view name) -> std::optional<Guid> {
          auto it = names.find(name);
          if (it == names.end()) return std::nullopt;
          return it->second;
        });
  }

  std::unique_ptr<Session> NewSession(std::string name) override {
    return std::make_unique<WinSession>(std::move(name));
  }

  std::unique_ptr<Consumer> NewConsumer(std::stop_token ctx) override {
    return std::make_unique<WinConsumer>(std::move(ctx));
  }

 private:
  using NameMap = std::map<std::string, Guid, std::less<>>;

  // The machine's providers by name, listed once; a failed listing is tried
  // again by the next call.
  base::Result<const NameMap*> Registered() {
    std::lock_guard lock(mu_);
    if (!providers_) {
      auto list = win::EnumerateProviders();
      if (!list) {
        return base::Fail(base::Error::Wrap("etw: list registered providers: ",
                                            list.error()));
      }
      NameMap names;
      // A name registered twice resolves to its first entry.
      for (auto& p : *list) names.try_emplace(std::move(p.name), p.guid);
      providers_ = std::move(names);
    }
    return &*providers_;
  }

  std::mutex mu_;
  std::optional<NameMap> providers_;
};

}  // namespace

Facility& SystemFacility() {
  // Never destroyed: a capture thread may still use it while the process
  // exits.
  static WinFacility* const facility = new WinFacility();
  return *facility;
}

}  // namespace sorix::etw
