// The Win32 pieces of the ETW facility: the trace-control blocks, the handle
// owners, reading an EVENT_RECORD and asking TDH. Included only by
// *_windows.cpp files (the facility and its tests).
#ifndef SORIX_AGENT_INTERNAL_ETW_ETW_WINDOWS_H_
#define SORIX_AGENT_INTERNAL_ETW_ETW_WINDOWS_H_

// clang-format off
#include <windows.h>
#include <evntrace.h>
#include <evntcons.h>
#include <tdh.h>
// clang-format on

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/event_decoder.h"
#include "agent/internal/etw/provider.h"
#include "agent/internal/etw/tdh_layout.h"
#include "agent/internal/sys/win32.h"

namespace sorix::etw::win {

// TdhFormatProperty, found in tdh.dll when first called: mingw-w64's tdh.h
// does not declare it and the SDK's does, so no declaration of ours could
// suit both. The arguments are the documented ones; ERROR_PROC_NOT_FOUND
// when tdh.dll has no such function.
ULONG FormatProperty(PTRACE_EVENT_INFO info, PEVENT_MAP_INFO map,
                     ULONG pointerSize, USHORT inType, USHORT outType,
                     USHORT propertyLength, USHORT userDataLength,
                     PBYTE userData, PULONG bufferSize, PWCHAR buffer,
                     PUSHORT userDataConsumed);

// Documented values that mingw-w64's headers lack.
inline constexpr ULONG kEventFilterTypeEventId = 0x80000200;
inline constexpr USHORT kExtTypeEventSchemaTraceLogging = 11;

// How the agent's session is set up. Buffers: 256 KB each, 12 to 48 of
// them per session (3 to 12 MB). An event of the agent's providers takes
// about 100 to 600 bytes, so the maximum holds some 20 000 to 100 000
// events: several seconds of a burst (a build or an installer starting
// hundreds of processes a second, a scan opening thousands of connections)
// while the record queue is full and the consumer waits on the sink.
// Windows raises the minimum to its own per-processor floor on large
// machines. The flush timer hands a partly filled buffer to the consumer
// after at most a second, so a quiet machine's events are not held back.
// The clock is the performance counter (Wnode.ClientContext 1): precise
// ordering within a burst; ProcessTrace converts every header timestamp to
// FILETIME (UTC, 100 ns since 1601) since the consumer does not ask for raw
// timestamps.
inline constexpr ULONG kBufferSizeKB = 256;
inline constexpr ULONG kMinimumBuffers = 12;
inline constexpr ULONG kMaximumBuffers = 48;
inline constexpr ULONG kFlushTimerSeconds = 1;
inline constexpr ULONG kClockPerformanceCounter = 1;

using sys::win::Win32Error;

// The GUID of the agent's session (Wnode.Guid), ours and fixed: a query of
// a session that gives it back tells a session of this program from any
// other. Only one agent runs on a machine at a time (the lock below), so a
// running session with this GUID under our handle is the one we started.
inline constexpr GUID kSessionGuid = {
    0x5f0c1d7a,
    0x93b2,
    0x4e61,
    {0xa8, 0x4d, 0x2b, 0x6e, 0x91, 0xc3, 0x07, 0xf5}};

// The machine-wide mutex that one running capture holds (Global\: one
// namespace for every logon session, services included).
inline constexpr wchar_t kMachineLockName[] = L"Global\\SorixSensor";

// An EVENT_TRACE_PROPERTIES block with room behind it for the names
// Windows reads or writes there; Wnode.BufferSize is the whole block.
// Move-only.
class TraceProperties {
 public:
  // For StartTraceW: a real-time session (no log file) named `name`, with
  // the buffers and clock above and kSessionGuid.
  static TraceProperties ForStart(std::wstring_view name);
  // For ControlTraceW: room for the session and log file names (up to 1024
  // characters each) that it writes back.
  static TraceProperties ForControl();

  EVENT_TRACE_PROPERTIES* get() {
    return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(block_.data());
  }
  std::size_t size() const { return block_.size(); }
  // The name at LoggerNameOffset.
  std::wstring_view loggerName() const;

 private:
  explicit TraceProperties(std::size_t size) : block_(size) {}
  AlignedBlock block_;
};

// A running session started by this process, by its StartTraceW handle and
// the GUID it was started with. Stops it
// when destroyed, so that no session is left on the machine by an early way
// out. Move-only; not safe for concurrent use.
class SessionHandle {
 public:
  // ControlTraceW, or a test's stand-in for it.
  using ControlFn = ULONG(WINAPI*)(TRACEHANDLE, LPCWSTR,
                                   PEVENT_TRACE_PROPERTIES, ULONG);

  SessionHandle() = default;
  // `id` all zeros: the session's GUID is not known.
  SessionHandle(TRACEHANDLE h, const GUID& id,
                ControlFn control = &ControlTraceW)
      : h_(h), id_(id), control_(control) {}
  SessionHandle(SessionHandle&& o) noexcept
      : h_(o.h_), id_(o.id_), control_(o.control_) {
    o.h_ = 0;
  }
  SessionHandle& operator=(SessionHandle&& o) noexcept;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  ~SessionHandle() { (void)Stop(); }

  explicit operator bool() const { return h_ != 0; }
  TRACEHANDLE get() const { return h_; }
  // ControlTraceW with EVENT_TRACE_CONTROL_STOP, only while the handle still
  // names the session this process started. Handles are logger IDs, which
  // Windows reuses: once our session has been stopped by someone else, the
  // same handle can name another program's session. So the session is
  // queried by the handle first, and when its GUID is not the one it was
  // started with, or the query fails, nothing is stopped:
  // ERROR_WMI_INSTANCE_NOT_FOUND or the query's error. The handle is given
  // up whatever the outcome. Without a handle: ERROR_WMI_INSTANCE_NOT_FOUND.
  base::Result<void> Stop();

 private:
  TRACEHANDLE h_ = 0;
  GUID id_{};
  ControlFn control_ = &ControlTraceW;
};

// A trace opened for processing by OpenTraceW. Closes it when destroyed.
// Move-only; not safe for concurrent use.
class TraceHandle {
 public:
  TraceHandle() = default;
  explicit TraceHandle(TRACEHANDLE h) : h_(h) {}
  TraceHandle(TraceHandle&& o) noexcept : h_(o.h_) {
    o.h_ = INVALID_PROCESSTRACE_HANDLE;
  }
  TraceHandle& operator=(TraceHandle&& o) noexcept;
  TraceHandle(const TraceHandle&) = delete;
  TraceHandle& operator=(const TraceHandle&) = delete;
  ~TraceHandle() { Close(); }

  explicit operator bool() const { return h_ != INVALID_PROCESSTRACE_HANDLE; }
  TRACEHANDLE get() const { return h_; }
  // CloseTrace: ProcessTrace on this handle returns once the event callback
  // in progress, if any, has returned.
  void Close();

 private:
  TRACEHANDLE h_ = INVALID_PROCESSTRACE_HANDLE;
};

// Starts a real-time session named `name` with kSessionGuid. One of that
// name left running (ERROR_ALREADY_EXISTS) is stopped by name and replaced:
// the caller holds the machine lock, so no running agent owns it.
base::Result<SessionHandle> StartSession(const std::wstring& name);

// Enables `p` on the session `h`: its level and keyword masks, and an
// event-ID filter when it lists IDs.
base::Result<void> EnableProvider(TRACEHANDLE h, const Provider& p);

GUID ToGuid(const Guid& g);
Guid FromGuid(const GUID& g);

// What the decoder reads of `r`; valid while `r` is.
EventView ViewOf(const EVENT_RECORD& r);

// Templates from TdhGetEventInformation, properties the formatter does not
// know from TdhFormatProperty. Lookup needs the EventView of a record
// delivered by ProcessTrace (its `native` is the EVENT_RECORD).
class TdhSchemaSource : public SchemaSource {
 public:
  base::Result<AlignedBlock> Lookup(const EventView& ev) override;
  std::unique_ptr<Fallback> NewFallback(const AlignedBlock& block) override;
};

// The providers registered on this machine (TdhEnumerateProviders).
base::Result<std::vector<RegisteredProvider>> EnumerateProviders();

}  // namespace sorix::etw::win

#endif  // SORIX_AGENT_INTERNAL_ETW_ETW_WINDOWS_H_
