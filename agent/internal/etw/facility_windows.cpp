// The ETW capture facility on Win32: providers resolved through TDH, one
// real-time session per Session object, traces that ProcessTrace reads for
// the consumer, and the machine's capture lock (a named mutex).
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

// One opened real-time trace: ProcessTrace calls OnEvent for each event on
// the processing thread until the session stops or the trace is closed.
class WinTrace : public Trace {
 public:
  WinTrace(std::string name, std::vector<Provider> enabled)
      : name_(std::move(name)),
        wideName_(sys::win::Widen(name_)),
        decoder_(source_, std::move(enabled), sizeof(void*)) {}

  // OpenTraceW by the session's name; the error is Windows'.
  base::Result<void> Open() {
    // A session that is not running is only reported by ProcessTrace once
    // the processing thread runs; ask first, so that it fails here.
    win::TraceProperties query = win::TraceProperties::ForControl();
    const ULONG running = ControlTraceW(0, wideName_.c_str(), query.get(),
                                        EVENT_TRACE_CONTROL_QUERY);
    if (running == ERROR_WMI_INSTANCE_NOT_FOUND) {
      return base::Fail(win::Win32Error(running));
    }
    EVENT_TRACE_LOGFILEW log{};
    log.LoggerName = wideName_.data();
    log.ProcessTraceMode =
        PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
    log.EventRecordCallback = &OnEvent;
    log.Context = this;
    const TRACEHANDLE h = OpenTraceW(&log);
    if (h == INVALID_PROCESSTRACE_HANDLE) {
      return base::Fail(win::Win32Error(GetLastError()));
    }
    handle_ = win::TraceHandle(h);
    opened_ = h;
    return {};
  }

  std::optional<base::Error> Process(TraceOutput& out) override {
    out_ = &out;
    TRACEHANDLE h = opened_;  // handle_ is Close's, on another thread
    // ERROR_SUCCESS: the session stopped and every event it held was
    // delivered; ERROR_CANCELLED: closed.
    const ULONG st = ProcessTrace(&h, 1, nullptr, nullptr);
    if (st == ERROR_SUCCESS || st == ERROR_CANCELLED || closed_.load()) {
      return std::nullopt;
    }
    return base::Error::Wrap("failed to process trace " + name_ + ": ",
                             win::Win32Error(st));
  }

  // CloseTrace: ProcessTrace returns once it has handed over the events it
  // already received (ERROR_CTX_CLOSE_PENDING), which the consumer no
  // longer waits to queue.
  void Close() override {
    closed_.store(true);
    handle_.Close();
  }

 private:
  static void WINAPI OnEvent(PEVENT_RECORD r) {
    static_cast<WinTrace*>(r->UserContext)->Handle(*r);
  }

  // Copies what the record needs out of `r` (which is valid only during
  // this call) and queues it.
  void Handle(const EVENT_RECORD& r) {
    // Nothing may unwind into ProcessTrace.
    try {
      std::optional<base::Error> err;
      std::optional<Record> rec = decoder_.Decode(win::ViewOf(r), err);
      if (err) out_->Note(std::move(*err));
      if (rec) out_->Deliver(std::move(*rec));
    } catch (const std::exception& e) {
      out_->Note(base::Error(std::string("etw: event of trace ") + name_ +
                             " dropped: " + e.what()));
    }
  }

  const std::string name_;
  std::wstring wideName_;  // OpenTraceW takes a non-const pointer
  win::TdhSchemaSource source_;
  EventDecoder decoder_;  // after source_: it uses it
  win::TraceHandle handle_;
  TRACEHANDLE opened_ = INVALID_PROCESSTRACE_HANDLE;  // set before Process
  std::atomic<bool> closed_{false};
  TraceOutput* out_ = nullptr;  // while Process runs
};

// The machine-wide mutex Global\SorixSensor, owned by the thread that took
// it; a holder that dies leaves it abandoned, which the next taker gets.
class WinMachineLock : public MachineLock {
 public:
  explicit WinMachineLock(HANDLE h) : h_(h) {}
  ~WinMachineLock() override {
    ReleaseMutex(h_);
    CloseHandle(h_);
  }

 private:
  HANDLE h_;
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

  base::Result<std::unique_ptr<Trace>> OpenTrace(Session& s) override {
    auto t = std::make_unique<WinTrace>(s.name(), s.Enabled());
    if (auto r = t->Open(); !r) return base::Fail(std::move(r.error()));
    return std::unique_ptr<Trace>(std::move(t));
  }

  base::Result<std::unique_ptr<MachineLock>> LockMachine() override {
    HANDLE h = CreateMutexW(nullptr, FALSE, win::kMachineLockName);
    if (h == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
      // Made by an agent of another account (the service's LocalSystem),
      // whose default DACL may grant others less than all access: waiting
      // needs only SYNCHRONIZE.
      h = OpenMutexW(SYNCHRONIZE, FALSE, win::kMachineLockName);
    }
    if (h == nullptr) return base::Fail(win::Win32Error(GetLastError()));
    switch (WaitForSingleObject(h, 0)) {
      case WAIT_OBJECT_0:
      case WAIT_ABANDONED:  // its holder ended without letting go: ours now
        return std::unique_ptr<MachineLock>(
            std::make_unique<WinMachineLock>(h));
      case WAIT_TIMEOUT:
        CloseHandle(h);
        return std::unique_ptr<MachineLock>();
      default: {
        const DWORD err = GetLastError();
        CloseHandle(h);
        return base::Fail(win::Win32Error(err));
      }
    }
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
