#include "agent/internal/etw/etw_windows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "agent/internal/etw/format.h"

namespace sorix::etw::win {

// The portable reader of TDH's blocks states their layout itself; hold it to
// what this compiler makes of the Windows structures.
static_assert(offsetof(TRACE_EVENT_INFO, ProviderNameOffset) ==
              tei::kProviderNameOffset);
static_assert(offsetof(TRACE_EVENT_INFO, PropertyCount) == tei::kPropertyCount);
static_assert(offsetof(TRACE_EVENT_INFO, TopLevelPropertyCount) ==
              tei::kTopLevelPropertyCount);
static_assert(offsetof(TRACE_EVENT_INFO, Flags) == tei::kFlags);
static_assert(offsetof(TRACE_EVENT_INFO, EventPropertyInfoArray) ==
              tei::kPropertyArray);
static_assert(sizeof(EVENT_PROPERTY_INFO) == tei::kPropertySize);
static_assert(offsetof(EVENT_PROPERTY_INFO, Flags) == tei::kPropFlags);
static_assert(offsetof(EVENT_PROPERTY_INFO, NameOffset) ==
              tei::kPropNameOffset);
static_assert(offsetof(EVENT_PROPERTY_INFO, nonStructType.InType) ==
              tei::kPropInType);
static_assert(offsetof(EVENT_PROPERTY_INFO, nonStructType.OutType) ==
              tei::kPropOutType);
// The struct members are checked against the InType and OutType offsets because structType and
// nonStructType share a union; the property's flags tell which of the two is meant.
static_assert(offsetof(EVENT_PROPERTY_INFO, structType.StructStartIndex) ==
              tei::kPropInType);
static_assert(offsetof(EVENT_PROPERTY_INFO, structType.NumOfStructMembers) ==
              tei::kPropOutType);
static_assert(offsetof(EVENT_PROPERTY_INFO, count) == tei::kPropCount);
static_assert(offsetof(EVENT_PROPERTY_INFO, length) == tei::kPropLength);
static_assert(offsetof(PROVIDER_ENUMERATION_INFO, NumberOfProviders) ==
              pei::kNumberOfProviders);
static_assert(offsetof(PROVIDER_ENUMERATION_INFO, TraceProviderInfoArray) ==
              pei::kProviderArray);
static_assert(sizeof(TRACE_PROVIDER_INFO) == pei::kProviderSize);
static_assert(offsetof(TRACE_PROVIDER_INFO, ProviderGuid) == pei::kGuid);
static_assert(offsetof(TRACE_PROVIDER_INFO, ProviderNameOffset) ==
              pei::kNameOffset);

// Calls TdhFormatProperty through a pointer looked up at run time, so the program does not import
// it. The lookup runs once, on the first call, and C++ makes that initialisation safe between
// threads. If the function cannot be found, each call returns ERROR_PROC_NOT_FOUND, which
// TdhFallback::Render treats like any other failure.
ULONG FormatProperty(PTRACE_EVENT_INFO info, PEVENT_MAP_INFO map,
                     ULONG pointerSize, USHORT inType, USHORT outType,
                     USHORT propertyLength, USHORT userDataLength,
                     PBYTE userData, PULONG bufferSize, PWCHAR buffer,
                     PUSHORT userDataConsumed) {
  using Fn =
      ULONG(WINAPI*)(PTRACE_EVENT_INFO, PEVENT_MAP_INFO, ULONG, USHORT, USHORT,
                     USHORT, USHORT, PBYTE, PULONG, PWCHAR, PUSHORT);
  // tdh.dll is loaded with the program, which imports other functions of it.
  static const Fn fn = [] {
    HMODULE tdh = ::GetModuleHandleW(L"tdh.dll");
    if (tdh == nullptr) {
      // The flag limits the search to the system directory, so a tdh.dll in the program's own or
      // current directory is not picked up.
      tdh = ::LoadLibraryExW(L"tdh.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    if (tdh == nullptr) return Fn{};
    return reinterpret_cast<Fn>(
        reinterpret_cast<void*>(::GetProcAddress(tdh, "TdhFormatProperty")));
  }();
  if (fn == nullptr) return ERROR_PROC_NOT_FOUND;
  return fn(info, map, pointerSize, inType, outType, propertyLength,
            userDataLength, userData, bufferSize, buffer, userDataConsumed);
}

namespace {

// Longest session and log file names Windows accepts, in characters.
constexpr std::size_t kMaxNameChars = 1024;

// n counts wchar_t units, not bytes; Utf16Text gets the byte view, twice as long on Windows.
std::string Utf8(const wchar_t* s, std::size_t n) {
  return Utf16Text(
      {reinterpret_cast<const std::uint8_t*>(s), n * sizeof(wchar_t)});
}

// Renders single properties of the event described by block_ by handing them to TDH. It keeps a
// reference, so the block must outlive it, and it shares buf_ between calls, so one object must
// not be used from two threads at once.
class TdhFallback : public Fallback {
 public:
  explicit TdhFallback(const AlignedBlock& block) : block_(block) {}

  std::optional<FallbackText> Render(const FallbackRequest& req) override {
    // The cast is needed because the TDH function takes its input pointers as non-const.
    auto* info = reinterpret_cast<TRACE_EVENT_INFO*>(
        const_cast<std::uint8_t*>(block_.data()));
    // TDH takes these lengths as USHORT. Clamping first keeps a large value at 65535, where a bare
    // cast would turn 65536 into 0.
    const auto dataLen =
        static_cast<USHORT>(std::min<std::size_t>(req.data.size(), USHRT_MAX));
    const auto propLen =
        static_cast<USHORT>(std::min<std::uint32_t>(req.length, USHRT_MAX));
    ULONG bytes = static_cast<ULONG>(buf_.size() * sizeof(wchar_t));
    USHORT consumed = 0;
    // Set to this value so that the loop is entered the first time.
    ULONG st = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; tries < 3 && st == ERROR_INSUFFICIENT_BUFFER; ++tries) {
      // TDH counts in bytes and the buffer in wchar_t. The first call starts with an empty buffer,
      // which becomes 64 characters or 128 bytes; if that is too small, TDH leaves the size it
      // needs in bytes and the next round allocates that.
      buf_.resize(std::max<std::size_t>(bytes / sizeof(wchar_t), 64));
      bytes = static_cast<ULONG>(buf_.size() * sizeof(wchar_t));
      st = FormatProperty(info, nullptr, static_cast<ULONG>(req.pointerSize),
                          static_cast<USHORT>(req.property.inType),
                          static_cast<USHORT>(req.property.outType), propLen,
                          dataLen, const_cast<PBYTE>(req.data.data()), &bytes,
                          buf_.data(), &consumed);
    }
    if (st != ERROR_SUCCESS) return std::nullopt;
    // The buffer is usually longer than the text and may hold remains of an earlier call, so the
    // text ends at the first NUL.
    const std::size_t n =
        std::find(buf_.begin(), buf_.end(), L'\0') - buf_.begin();
    return FallbackText{Utf8(buf_.data(), n), consumed};
  }

 private:
  const AlignedBlock& block_;
  std::vector<wchar_t> buf_;  // reused between calls
};

}  // namespace

TraceProperties TraceProperties::ForStart(std::wstring_view name) {
  const std::size_t size =
      sizeof(EVENT_TRACE_PROPERTIES) + (name.size() + 1) * sizeof(wchar_t);
  TraceProperties t(size);
  EVENT_TRACE_PROPERTIES* p = t.get();
  p->Wnode.BufferSize = static_cast<ULONG>(size);
  p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
  p->Wnode.Guid = kSessionGuid;
  p->Wnode.ClientContext = kClockPerformanceCounter;
  p->BufferSize = kBufferSizeKB;
  p->MinimumBuffers = kMinimumBuffers;
  p->MaximumBuffers = kMaximumBuffers;
  p->LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  p->FlushTimer = kFlushTimerSeconds;
  p->LogFileNameOffset = 0;
  p->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  // StartTraceW copies the name here itself; written anyway so that the
  // block is complete as it stands.
  std::memcpy(reinterpret_cast<std::uint8_t*>(p) + p->LoggerNameOffset,
              name.data(), name.size() * sizeof(wchar_t));
  return t;
}

// Query and stop write the session's properties back, including both names, so the block reserves
// 1024 characters for each: 4096 bytes after the structure. With less room the call can fail with
// ERROR_MORE_DATA.
TraceProperties TraceProperties::ForControl() {
  constexpr std::size_t kNameBytes = kMaxNameChars * sizeof(wchar_t);
  const std::size_t size = sizeof(EVENT_TRACE_PROPERTIES) + 2 * kNameBytes;
  TraceProperties t(size);
  EVENT_TRACE_PROPERTIES* p = t.get();
  p->Wnode.BufferSize = static_cast<ULONG>(size);
  p->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  p->LogFileNameOffset = sizeof(EVENT_TRACE_PROPERTIES) + kNameBytes;
  return t;
}

// The view points into this object's block and must not outlive it. An offset of 0 or one past the
// block gives an empty view, and the search for the terminator stops at the block's end.
std::wstring_view TraceProperties::loggerName() const {
  const auto* p =
      reinterpret_cast<const EVENT_TRACE_PROPERTIES*>(block_.data());
  if (p->LoggerNameOffset == 0 || p->LoggerNameOffset >= block_.size()) {
    return {};
  }
  const auto* s =
      reinterpret_cast<const wchar_t*>(block_.data() + p->LoggerNameOffset);
  const std::size_t max =
      (block_.size() - p->LoggerNameOffset) / sizeof(wchar_t);
  return {s, static_cast<std::size_t>(std::find(s, s + max, L'\0') - s)};
}

// Stops the session held so far before taking over the other one; a failure of that stop is
// dropped. Clearing o.h_ leaves a single owner, and the self-assignment test keeps an object from
// stopping its own session.
SessionHandle& SessionHandle::operator=(SessionHandle&& o) noexcept {
  if (this != &o) {
    (void)Stop();
    h_ = o.h_;
    id_ = o.id_;
    control_ = o.control_;
    o.h_ = 0;
  }
  return *this;
}

// Stops the session at most once. The id recorded by StartSession is compared first, because a
// session can be ended by others and its handle value then be given to a new one, which must not
// be stopped by mistake.
base::Result<void> SessionHandle::Stop() {
  if (h_ == 0) return base::Fail(Win32Error(ERROR_WMI_INSTANCE_NOT_FOUND));
  // The handle is given up before anything can fail, so after an error a second Stop reports
  // ERROR_WMI_INSTANCE_NOT_FOUND and does not try again.
  const TRACEHANDLE h = std::exchange(h_, 0);
  // The id is GUID{} when StartSession could not query it; the stop then goes by the handle alone.
  if (id_ != GUID{}) {
    TraceProperties query = TraceProperties::ForControl();
    const ULONG st =
        control_(h, nullptr, query.get(), EVENT_TRACE_CONTROL_QUERY);
    if (st != ERROR_SUCCESS) return base::Fail(Win32Error(st));
    if (query.get()->Wnode.Guid != id_) {
      return base::Fail(Win32Error(ERROR_WMI_INSTANCE_NOT_FOUND));
    }
  }
  TraceProperties props = TraceProperties::ForControl();
  const ULONG st = control_(h, nullptr, props.get(), EVENT_TRACE_CONTROL_STOP);
  if (st != ERROR_SUCCESS) return base::Fail(Win32Error(st));
  return {};
}

// Same transfer as for SessionHandle, but the empty state is INVALID_PROCESSTRACE_HANDLE, not 0.
TraceHandle& TraceHandle::operator=(TraceHandle&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    o.h_ = INVALID_PROCESSTRACE_HANDLE;
  }
  return *this;
}

// Resetting the handle makes a second call do nothing, so CloseTrace sees each handle once.
void TraceHandle::Close() {
  if (h_ == INVALID_PROCESSTRACE_HANDLE) return;
  CloseTrace(h_);
  h_ = INVALID_PROCESSTRACE_HANDLE;
}

base::Result<SessionHandle> StartSession(const std::wstring& name) {
  TRACEHANDLE h = 0;
  TraceProperties props = TraceProperties::ForStart(name);
  ULONG st = StartTraceW(&h, name.c_str(), props.get());
  if (st == ERROR_ALREADY_EXISTS) {
    // Left behind by an earlier process (sessions outlive their starter):
    // stop it by name and take its place.
    TraceProperties stop = TraceProperties::ForControl();
    const ULONG stopped =
        ControlTraceW(0, name.c_str(), stop.get(), EVENT_TRACE_CONTROL_STOP);
    if (stopped != ERROR_SUCCESS && stopped != ERROR_WMI_INSTANCE_NOT_FOUND) {
      return base::Fail(Win32Error(stopped));
    }
    props = TraceProperties::ForStart(name);
    st = StartTraceW(&h, name.c_str(), props.get());
  }
  if (st != ERROR_SUCCESS) return base::Fail(Win32Error(st));
  return SessionHandle(h, kSessionGuid);
}

// Enables one provider on the session with its level and keyword masks, plus a filter on event ids
// if it lists some. Without ids no filter is passed, and level and keywords alone decide.
base::Result<void> EnableProvider(TRACEHANDLE h, const Provider& p) {
  const GUID guid = ToGuid(p.guid);
  ENABLE_TRACE_PARAMETERS params{};
  params.Version = ENABLE_TRACE_PARAMETERS_VERSION_2;
  EVENT_FILTER_DESCRIPTOR filter{};
  // Declared outside the if because filter.Ptr refers to its storage, which must live until
  // EnableTraceEx2 has returned.
  std::vector<std::uint8_t> ids;
  if (!p.eventIDs.empty()) {
    ids = EventIdFilter(p.eventIDs);
    filter.Ptr = reinterpret_cast<ULONGLONG>(ids.data());
    filter.Size = static_cast<ULONG>(ids.size());
    filter.Type = kEventFilterTypeEventId;
    params.EnableFilterDesc = &filter;
    params.FilterDescCount = 1;
  }
  // The 0 before the parameters is the timeout: the call does not wait for the provider, so
  // success does not mean that events are flowing yet.
  const ULONG st = EnableTraceEx2(h, &guid, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                                  p.level, p.matchAny, p.matchAll, 0, &params);
  if (st != ERROR_SUCCESS) return base::Fail(Win32Error(st));
  return {};
}

// Copies field by field, so the result does not depend on both types having the same memory
// layout; FromGuid is the reverse.
GUID ToGuid(const Guid& g) {
  GUID w;
  w.Data1 = g.data1;
  w.Data2 = g.data2;
  w.Data3 = g.data3;
  std::copy(g.data4.begin(), g.data4.end(), w.Data4);
  return w;
}

Guid FromGuid(const GUID& w) {
  Guid g;
  g.data1 = w.Data1;
  g.data2 = w.Data2;
  g.data3 = w.Data3;
  std::copy(std::begin(w.Data4), std::end(w.Data4), g.data4.begin());
  return g;
}

// Header fields are copied, but userData, embeddedSchema and native point into the record. ETW
// keeps that valid just for the duration of the event callback, so the view must not be kept
// longer.
EventView ViewOf(const EVENT_RECORD& r) {
  const EVENT_HEADER& h = r.EventHeader;
  const EVENT_DESCRIPTOR& d = h.EventDescriptor;
  EventView v;
  v.provider = FromGuid(h.ProviderId);
  v.id = d.Id;
  v.version = d.Version;
  v.channel = d.Channel;
  v.level = d.Level;
  v.opcode = d.Opcode;
  v.task = d.Task;
  v.keyword = d.Keyword;
  v.headerFlags = h.Flags;
  v.pid = h.ProcessId;
  v.timestamp = h.TimeStamp.QuadPart;
  if (r.UserData != nullptr) {
    v.userData = {static_cast<const std::uint8_t*>(r.UserData),
                  r.UserDataLength};
  }
  if (r.ExtendedData != nullptr) {
    for (USHORT i = 0; i < r.ExtendedDataCount; ++i) {
      const EVENT_HEADER_EXTENDED_DATA_ITEM& e = r.ExtendedData[i];
      // TraceLogging events carry their own schema in this item. Should there be several, the last
      // one wins.
      if (e.ExtType == kExtTypeEventSchemaTraceLogging && e.DataPtr != 0) {
        v.embeddedSchema = {reinterpret_cast<const std::uint8_t*>(e.DataPtr),
                            e.DataSize};
      }
    }
  }
  // TdhSchemaSource::Lookup needs the original record back and rejects a view without it.
  v.native = &r;
  return v;
}

// Fetches the TRACE_EVENT_INFO for an event into a block that the caller owns. The first call
// passes no buffer and just learns the size.
base::Result<AlignedBlock> TdhSchemaSource::Lookup(const EventView& ev) {
  if (ev.native == nullptr)
    return base::Fail(Win32Error(ERROR_INVALID_PARAMETER));
  auto* record =
      const_cast<EVENT_RECORD*>(static_cast<const EVENT_RECORD*>(ev.native));
  ULONG size = 0;
  ULONG st = TdhGetEventInformation(record, 0, nullptr, nullptr, &size);
  AlignedBlock block;
  // The size can grow between calls only for a provider re-registering its
  // manifest; a few tries are enough.
  for (int tries = 0; tries < 3 && st == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    block = AlignedBlock(size);
    st = TdhGetEventInformation(
        record, 0, nullptr, reinterpret_cast<TRACE_EVENT_INFO*>(block.data()),
        &size);
  }
  // Covers events TDH has no schema for as well as a size that still grew on the last try.
  if (st != ERROR_SUCCESS) return base::Fail(Win32Error(st));
  return block;
}

// The fallback refers to the block and does not copy it, so the caller must keep the block in
// place while using it.
std::unique_ptr<Fallback> TdhSchemaSource::NewFallback(
    const AlignedBlock& block) {
  return std::make_unique<TdhFallback>(block);
}

// Lists the providers registered on this machine: the same size-then-fetch loop as Lookup, after
// which ParseProviderList reads the raw bytes using the offsets asserted at the top.
base::Result<std::vector<RegisteredProvider>> EnumerateProviders() {
  ULONG size = 0;
  ULONG st = TdhEnumerateProviders(nullptr, &size);
  AlignedBlock block;
  // Providers registering meanwhile make the list grow between the calls.
  for (int tries = 0; tries < 5 && st == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    block = AlignedBlock(size);
    st = TdhEnumerateProviders(
        reinterpret_cast<PROVIDER_ENUMERATION_INFO*>(block.data()), &size);
  }
  if (st != ERROR_SUCCESS) return base::Fail(Win32Error(st));
  return ParseProviderList(block.bytes());
}

}  // namespace sorix::etw::win
