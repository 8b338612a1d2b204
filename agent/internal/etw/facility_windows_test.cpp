// Tests of the Win32 facility. Those that need ETW itself (a session, TDH)
// skip under Wine, which has none, and on a host where this process may
// not start trace sessions; tests/windows/ has the checks of the built
// agent on a real host.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/etw/etw_windows.h"
#include "agent/internal/etw/facility.h"
#include "agent/internal/etw/format_fixtures.h"
#include "agent/internal/etw/tdh_layout_fixtures.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

using namespace std::chrono_literals;

// The live tests expect this GUID for Microsoft-Windows-Kernel-Process; the tests without ETW use
// it as a sample value whose bytes all have to survive conversion.
const Guid kProcessGuid{0x22fb2cd6,
                        0x0e7b,
                        0x422b,
                        {0xa0, 0xc7, 0x2f, 0xad, 0x1f, 0xd0, 0xe7, 0x16}};

// Wine's ntdll exports wine_get_version and Windows' own does not, so finding the symbol is enough
// and it is not called. GetModuleHandleW adds no reference to the module, so there is nothing to
// release.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test run on. The do/while makes it a single statement that
// takes a semicolon.
#define SKIP_WITHOUT_ETW()                                             \
  do {                                                                 \
    if (UnderWine()) {                                                 \
      GTEST_SKIP() << "needs ETW: Wine has no trace sessions and its " \
                      "TDH functions are stubs that end the process";  \
    }                                                                  \
  } while (0)

// A session name of this test run, so that runs do not meet each other.
std::string TestSessionName(const char* what) {
  // Two calls with the same `what` in one process give the same name, so each test passes a word
  // of its own unless it wants the clash.
  return std::string("SorixTest-") + what + "-" +
         std::to_string(GetCurrentProcessId());
}

TEST(TracePropertiesTest, StartBlockHasRoomForTheNameAndNoLogFile) {
  const std::vector<std::wstring> names = {L"SorixSensor", L"",
                                           std::wstring(1024, L'x')};
  for (const auto& name : names) {
    const std::string label = "name of " + std::to_string(name.size());
    win::TraceProperties t = win::TraceProperties::ForStart(name);
    const EVENT_TRACE_PROPERTIES* p = t.get();
    EXPECT_EQ(t.size(), sizeof(EVENT_TRACE_PROPERTIES) +
                            (name.size() + 1) * sizeof(wchar_t))
        << label;
    EXPECT_EQ(p->Wnode.BufferSize, t.size()) << label;
    EXPECT_EQ(t.loggerName(), name) << label;
    EXPECT_EQ(p->LogFileNameOffset, 0u) << label;
    EXPECT_EQ(p->LogFileMode, static_cast<ULONG>(EVENT_TRACE_REAL_TIME_MODE))
        << label;
    EXPECT_EQ(p->Wnode.Flags, static_cast<ULONG>(WNODE_FLAG_TRACED_GUID))
        << label;
    EXPECT_EQ(win::FromGuid(p->Wnode.Guid), win::FromGuid(win::kSessionGuid))
        << label;
    EXPECT_NE(win::FromGuid(win::kSessionGuid), Guid{}) << label;
  }
}

TEST(TracePropertiesTest, ControlBlockHasRoomForBothNames) {
  win::TraceProperties t = win::TraceProperties::ForControl();
  const EVENT_TRACE_PROPERTIES* p = t.get();
  EXPECT_EQ(p->Wnode.BufferSize, t.size());
  // ControlTraceW writes the session's name and the log file's name back into the caller's block
  // at these two offsets. With 1024 two-byte characters each, a name has 2048 bytes: the first
  // must begin past the structure, the second at least 2048 bytes after the first, and the second
  // must end within the block.
  const std::size_t room = 1024 * sizeof(wchar_t);
  EXPECT_GE(p->LoggerNameOffset, sizeof(EVENT_TRACE_PROPERTIES));
  EXPECT_GE(p->LogFileNameOffset, p->LoggerNameOffset + room);
  EXPECT_LE(p->LogFileNameOffset + room, t.size());
}

TEST(Win32ErrorTest, SystemTextOrNumber) {
  const base::Error denied = win::Win32Error(ERROR_ACCESS_DENIED);
  EXPECT_EQ(denied.code(), ERROR_ACCESS_DENIED);
  ASSERT_FALSE(denied.message().empty());
  // Windows' message texts end in a line break, which would split a log line or an error that
  // wraps this one; the text has to arrive without it and without a trailing space.
  EXPECT_EQ(denied.message().find_first_of("\r\n"), std::string::npos)
      << denied.message();
  EXPECT_NE(denied.message().back(), ' ');

  // The customer bit: no system message exists for it.
  const base::Error none = win::Win32Error(0x2000BEEF);
  // 0x2000BEEF printed in decimal: 536870912 + 48879 = 536919791.
  EXPECT_EQ(none.message(), "winerror 536919791");
  EXPECT_EQ(none.code(), 0x2000BEEF);
}

TEST(GuidTest, RoundTrip) {
  const GUID w = win::ToGuid(kProcessGuid);
  EXPECT_EQ(w.Data1, 0x22fb2cd6u);
  // The last byte of the array shows that Data4 is copied to its end; the way back is covered by
  // comparing the whole GUID.
  EXPECT_EQ(w.Data4[7], 0x16);
  EXPECT_EQ(win::FromGuid(w), kProcessGuid);
}

// An EVENT_RECORD filled in as Windows would deliver it. The record and its extended items hold
// raw pointers into this object's own members, so the fixture must stay where it was built: a
// copy's record would still point into the original.
struct RecordFixture {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> schemaTL = {0x11, 0x22, 0x33};
  // 32 zero bytes that serve as the payload of an extended item which is not a schema.
  std::uint64_t sid[4] = {};
  EVENT_HEADER_EXTENDED_DATA_ITEM ext[2] = {};
  EVENT_RECORD record{};

  // The pointers below are taken from the member `data`, after the parameter has been moved into
  // it. The length field is a USHORT, so event data above 65535 bytes would be cut short by the
  // cast.
  explicit RecordFixture(std::vector<std::uint8_t> d) : data(std::move(d)) {
    EVENT_HEADER& h = record.EventHeader;
    h.ProviderId = win::ToGuid(kProcessGuid);
    h.EventDescriptor.Id = 1;
    h.EventDescriptor.Version = 3;
    h.EventDescriptor.Channel = 16;
    h.EventDescriptor.Level = 4;
    h.EventDescriptor.Opcode = 1;
    h.EventDescriptor.Task = 1;
    // Bit 63 and bit 4 are set, so a keyword narrowed to 32 bits on the way would lose its upper
    // part and fail the comparison.
    h.EventDescriptor.Keyword = 0x8000000000000010;
    h.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
    h.ProcessId = 1044;
    h.TimeStamp.QuadPart = static_cast<LONGLONG>(fixtures::kCreateTime);
    record.UserData = data.data();
    record.UserDataLength = static_cast<USHORT>(data.size());
    // The SID item comes first so that the schema has to be found by its type; code that took the
    // first item would return these 32 bytes instead.
    ext[0].ExtType = EVENT_HEADER_EXT_TYPE_SID;
    ext[0].DataPtr = reinterpret_cast<ULONGLONG>(sid);
    ext[0].DataSize = sizeof sid;
    ext[1].ExtType = win::kExtTypeEventSchemaTraceLogging;
    ext[1].DataPtr = reinterpret_cast<ULONGLONG>(schemaTL.data());
    ext[1].DataSize = static_cast<USHORT>(schemaTL.size());
    record.ExtendedData = ext;
    record.ExtendedDataCount = 2;
  }
};

TEST(ViewOfTest, ReadsHeaderDescriptorDataAndEmbeddedTemplate) {
  RecordFixture f(fixtures::ProcessStart(3).data);
  const EventView v = win::ViewOf(f.record);
  EXPECT_EQ(v.provider, kProcessGuid);
  EXPECT_EQ(v.id, 1);
  EXPECT_EQ(v.version, 3);
  EXPECT_EQ(v.channel, 16);
  EXPECT_EQ(v.level, 4);
  EXPECT_EQ(v.opcode, 1);
  EXPECT_EQ(v.task, 1);
  EXPECT_EQ(v.keyword, 0x8000000000000010u);
  EXPECT_EQ(v.headerFlags, header_flag::k64BitHeader);
  EXPECT_EQ(v.pid, 1044u);
  EXPECT_EQ(v.timestamp, static_cast<std::int64_t>(fixtures::kCreateTime));
  // Comparing addresses, not contents, shows that the view refers to the record's memory instead
  // of copying it. A view is therefore usable only as long as its record is.
  EXPECT_EQ(v.userData.data(), f.data.data());
  EXPECT_EQ(v.userData.size(), f.data.size());
  EXPECT_EQ(v.embeddedSchema.data(), f.schemaTL.data());
  EXPECT_EQ(v.embeddedSchema.size(), f.schemaTL.size());
  EXPECT_EQ(v.native, &f.record);
}

TEST(ViewOfTest, NoDataAndNoExtendedItems) {
  RecordFixture f({});
  // The fixture's constructor has set both pointers and counts, so they are cleared here by hand.
  // Null pointers with zero lengths must come out as empty spans.
  f.record.UserData = nullptr;
  f.record.UserDataLength = 0;
  f.record.ExtendedData = nullptr;
  f.record.ExtendedDataCount = 0;
  const EventView v = win::ViewOf(f.record);
  EXPECT_TRUE(v.userData.empty());
  EXPECT_TRUE(v.embeddedSchema.empty());
}

// The header flag names this build uses are the values the decoder reads.
static_assert(EVENT_HEADER_FLAG_32_BIT_HEADER == header_flag::k32BitHeader);
static_assert(EVENT_HEADER_FLAG_64_BIT_HEADER == header_flag::k64BitHeader);

// Templates by event ID, without TDH.
class TableSource : public SchemaSource {
 public:
  // Takes the version from the native record and not from the view, so a successful lookup also
  // proves that ViewOf passed the EVENT_RECORD along. Versions other than 3 get an error.
  base::Result<AlignedBlock> Lookup(const EventView& ev) override {
    if (ev.native == nullptr) return base::Fail("no EVENT_RECORD");
    const auto* r = static_cast<const EVENT_RECORD*>(ev.native);
    if (r->EventHeader.EventDescriptor.Version != 3) {
      return base::Fail("no template");
    }
    return fixtures::ToBlock(
        TraceEventInfoBlock(fixtures::ProcessStart(3).schema));
  }
  // Without a fallback, the decoder has to render the event's values from the template alone.
  std::unique_ptr<Fallback> NewFallback(const AlignedBlock&) override {
    return nullptr;
  }
};

// An EVENT_RECORD as ProcessTrace hands it over becomes the Record the
// capture loop reads.
TEST(ViewOfTest, ProcessStartRecordDecodes) {
  const auto ev = fixtures::ProcessStart(3);
  RecordFixture f(ev.data);
  // Drops the fixture's three-byte embedded template, which is filler and describes no event, so
  // that the template comes from TableSource.
  f.record.ExtendedData = nullptr;
  f.record.ExtendedDataCount = 0;
  TableSource source;
  Provider p;
  p.name = "Microsoft-Windows-Kernel-Process";
  p.guid = kProcessGuid;
  p.eventIDs = {1};
  // The pointer size is fixed at 8 here, where WinConsumer passes sizeof(void*), so the expected
  // values do not depend on how the test was built.
  EventDecoder d(source, std::vector<Provider>{p}, 8);
  std::optional<base::Error> err;
  auto r = d.Decode(win::ViewOf(f.record), err);
  ASSERT_TRUE(r);
  // The streamed text is evaluated only if the check fails, so err->message() is not reached while
  // `err` is empty.
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(r->provider, "Microsoft-Windows-Kernel-Process");
  EXPECT_EQ(r->id, 1);
  EXPECT_EQ(r->pid, 1044u);
  EXPECT_EQ(r->created, base::FromFiletime(fixtures::kCreateTime));
  ASSERT_TRUE(r->eventData);
  EXPECT_EQ(*r->eventData, ev.want);
}

// A stand-in for ControlTraceW: records each call's code and answers a
// query with `answerGuid` or `queryStatus`.
struct FakeControl {
  // The state is static because SessionHandle takes a plain function pointer, which can carry no
  // object. It outlives each case, so every use must reset it first.
  static inline std::vector<ULONG> codes;
  static inline GUID answerGuid{};
  static inline ULONG queryStatus = ERROR_SUCCESS;
  static ULONG WINAPI Call(TRACEHANDLE h, LPCWSTR name,
                           PEVENT_TRACE_PROPERTIES props, ULONG code) {
    // Handle 7 with a null name shows that the session is addressed by its handle, not looked up
    // by name.
    EXPECT_EQ(h, 7u);
    EXPECT_EQ(name, nullptr);
    codes.push_back(code);
    if (code == EVENT_TRACE_CONTROL_QUERY) {
      if (queryStatus != ERROR_SUCCESS) return queryStatus;
      props->Wnode.Guid = answerGuid;
    }
    return ERROR_SUCCESS;
  }
};

// The handle is a logger ID that Windows gives out again: the session is
// stopped only while a query by the handle still reports the GUID it had
// when this process started it.
TEST(SessionHandleTest, StopsOnlyTheSessionItStarted) {
  const GUID ours = win::ToGuid(kProcessGuid);
  GUID other = ours;
  // Flips the lowest bit, 0x22fb2cd6 to 0x22fb2cd7: a GUID that differs this little must still
  // count as another session.
  other.Data1 ^= 1;
  constexpr ULONG kQuery = EVENT_TRACE_CONTROL_QUERY;
  constexpr ULONG kStop = EVENT_TRACE_CONTROL_STOP;
  // Each row gives the GUID known from the start, what a query answers now, and the control calls
  // and error that must follow. In the "replaced" row the query answers `other`, so no stop code
  // is sent and the caller gets ERROR_WMI_INSTANCE_NOT_FOUND. A refused query returns its own
  // error, again without a stop. With a zero start GUID there is nothing to compare, so the stop
  // goes out without a query.
  const struct {
    const char* name;
    GUID started;  // as queried after the start; zeros: not known
    GUID now;
    ULONG queryStatus;
    std::vector<ULONG> wantCodes;
    std::int64_t wantError;  // 0: stopped
  } cases[] = {
      {"still ours", ours, ours, ERROR_SUCCESS, {kQuery, kStop}, 0},
      {"replaced by another process's session",
       ours,
       other,
       ERROR_SUCCESS,
       {kQuery},
       ERROR_WMI_INSTANCE_NOT_FOUND},
      {"gone",
       ours,
       ours,
       ERROR_WMI_INSTANCE_NOT_FOUND,
       {kQuery},
       ERROR_WMI_INSTANCE_NOT_FOUND},
      {"query refused",
       ours,
       ours,
       ERROR_ACCESS_DENIED,
       {kQuery},
       ERROR_ACCESS_DENIED},
      {"GUID not known at the start", GUID{}, other, ERROR_SUCCESS, {kStop}, 0},
  };
  for (const auto& c : cases) {
    FakeControl::codes.clear();
    FakeControl::answerGuid = c.now;
    FakeControl::queryStatus = c.queryStatus;
    win::SessionHandle h(7, c.started, &FakeControl::Call);
    auto r = h.Stop();
    EXPECT_EQ(r ? 0 : r.error().code(), c.wantError) << c.name;
    EXPECT_EQ(FakeControl::codes, c.wantCodes) << c.name;
    // The handle is emptied even when the stop failed, so the second Stop below must fail without
    // making a control call.
    EXPECT_FALSE(h) << c.name << ": the handle is given up";
    FakeControl::codes.clear();
    auto again = h.Stop();
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().code(), ERROR_WMI_INSTANCE_NOT_FOUND) << c.name;
    EXPECT_TRUE(FakeControl::codes.empty()) << c.name;
  }
  // The destructor stops the same way.
  FakeControl::codes.clear();
  // Answering with the other GUID makes the destructor's check visible: a destructor that stopped
  // without asking would leave a stop code in the list.
  FakeControl::answerGuid = other;
  FakeControl::queryStatus = ERROR_SUCCESS;
  { win::SessionHandle h(7, ours, &FakeControl::Call); }
  EXPECT_EQ(FakeControl::codes, std::vector<ULONG>{kQuery});
}

// Stopping what never started touches no session of the machine's.
TEST(SessionTest, StopWithoutStartFailsHarmlesslyFromTwoThreads) {
  auto s = SystemFacility().NewSession(TestSessionName("never"));
  std::vector<std::int64_t> codes(2);
  {
    // Each thread writes its own element, and both are joined at the end of the block, before the
    // codes are read.
    std::jthread a([&] { codes[0] = s->Stop().error().code(); });
    std::jthread b([&] { codes[1] = s->Stop().error().code(); });
  }
  EXPECT_EQ(codes[0], ERROR_WMI_INSTANCE_NOT_FOUND);
  EXPECT_EQ(codes[1], ERROR_WMI_INSTANCE_NOT_FOUND);
}

// A session that does not run cannot be opened: the error names it and
// keeps Windows' error. Stopping afterwards, twice at once, closes the
// queue.
TEST(ConsumerTest, OpenFailureNamesTheTrace) {
  const std::string name = TestSessionName("missing");
  auto s = SystemFacility().NewSession(name);
  auto c = SystemFacility().NewConsumer();
  c->Attach(*s);
  auto r = c->Start();
  ASSERT_FALSE(r);
  const std::string prefix = "failed to open trace " + name + ": ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix)
      << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().code(), 0);
  EXPECT_GT(r.error().message().size(), prefix.size());
  {
    std::jthread a([&] { c->Stop(); });
    std::jthread b([&] { c->Stop(); });
  }
  EXPECT_TRUE(c->Records().closed());
  EXPECT_FALSE(c->Records().pop());
  EXPECT_FALSE(c->LastError());
}

TEST(ConsumerTest, NothingAttachedClosesAtOnce) {
  auto c = SystemFacility().NewConsumer();
  ASSERT_TRUE(c->Start());
  EXPECT_FALSE(c->Records().pop());
  c->Stop();
  c->Stop();
}

// The machine's capture lock is a named mutex: a second taker on another
// thread (as in another process) is refused while it is held, and gets it
// once it is let go.
TEST(MachineLockTest, OneHolderAtATime) {
  auto held = SystemFacility().LockMachine();
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_NE(*held, nullptr);
  auto tryOnAnotherThread = [] {
    bool got = false;
    std::jthread([&] {
      auto other = SystemFacility().LockMachine();
      ASSERT_TRUE(other) << other.error().message();
      got = *other != nullptr;
    }).join();
    return got;
  };
  EXPECT_FALSE(tryOnAnotherThread()) << "taken twice";
  held->reset();
  EXPECT_TRUE(tryOnAnotherThread()) << "not let go";
}

// --- On a real Windows host only.

// Enables `spec` on `s`; skips the test when this process may not start
// trace sessions.
#define ENABLE_OR_SKIP(s, spec)                                       \
  do {                                                                \
    auto p_ = SystemFacility().ParseProvider(spec);                   \
    ASSERT_TRUE(p_) << p_.error().message();                          \
    auto e_ = (s).Enable(*p_);                                        \
    if (!e_ && e_.error().code() == ERROR_ACCESS_DENIED) {            \
      GTEST_SKIP() << "needs the right to start trace sessions (run " \
                      "elevated): "                                   \
                   << e_.error().message();                           \
    }                                                                 \
    ASSERT_TRUE(e_) << e_.error().message();                          \
  } while (0)

constexpr char kProcessSpec[] = "Microsoft-Windows-Kernel-Process:0xff:1:0x10";

TEST(LiveTest, RegisteredProvidersIncludeKernelProcess) {
  SKIP_WITHOUT_ETW();
  auto list = win::EnumerateProviders();
  ASSERT_TRUE(list) << list.error().message();
  bool found = false;
  for (const auto& p : *list) {
    if (p.name == "Microsoft-Windows-Kernel-Process") {
      found = true;
      EXPECT_EQ(p.guid, kProcessGuid);
    }
  }
  EXPECT_TRUE(found);
  // Names are looked up with case taken into account, so the lower-case spelling of a registered
  // provider counts as unknown.
  auto bad = SystemFacility().ParseProvider("microsoft-windows-kernel-process");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown provider microsoft-windows-kernel-process");
}

TEST(LiveTest, TdhFormatsWhatItIsGiven) {
  SKIP_WITHOUT_ETW();
  using fixtures::Prop;
  const AlignedBlock block = fixtures::ToBlock(TraceEventInfoBlock(
      fixtures::Template("Test", {Prop("N", InType::kUInt32),
                                  Prop("S", InType::kUnicodeString)})));
  win::TdhSchemaSource source;
  auto fallback = source.NewFallback(block);
  const EventSchema schema = *ParseTraceEventInfo(block.bytes());
  // Ten bytes: the 32-bit value 5 in little-endian order, then "ab" in UTF-16 with its two-byte
  // terminator.
  const std::vector<std::uint8_t> data = {5, 0, 0, 0, 'a', 0, 'b', 0, 0, 0};

  auto n = fallback->Render({schema.properties[0], data, 0, 8});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "5");
  EXPECT_EQ(n->consumed, 4u);
  // The string starts at offset 4, where the first property ended. It consumes 6 bytes, two for
  // each letter and two for the terminator, although the text has just two characters.
  auto s = fallback->Render(
      {schema.properties[1], std::span(data).subspan(4), 0, 8});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "ab");
  EXPECT_EQ(s->consumed, 6u);
}

TEST(LiveTest, SessionLeftRunningIsReplaced) {
  SKIP_WITHOUT_ETW();
  const std::string name = TestSessionName("replace");
  auto earlier = SystemFacility().NewSession(name);
  ENABLE_OR_SKIP(*earlier, kProcessSpec);
  // A second object with the same name plays the part of a later process. Its first Enable must
  // replace the running session instead of failing because the name is taken.
  auto later = SystemFacility().NewSession(name);
  ENABLE_OR_SKIP(*later, kProcessSpec);
  EXPECT_TRUE(later->Stop());
  auto again = later->Stop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ERROR_WMI_INSTANCE_NOT_FOUND);
}

// A running session answers how much it lost (nothing, idle as it is); a
// stopped one cannot be asked.
TEST(LiveTest, LostIsReadWhileTheSessionRuns) {
  SKIP_WITHOUT_ETW();
  const std::string name = TestSessionName("lost");
  auto session = SystemFacility().NewSession(name);
  ENABLE_OR_SKIP(*session, kProcessSpec);
  // The query goes by the session's handle, so no consumer has to be attached.
  auto lost = session->Lost();
  ASSERT_TRUE(lost) << lost.error().message();
  EXPECT_EQ(lost->events, 0u);
  EXPECT_TRUE(session->Stop());
  // Stop has emptied the handle, so Lost answers with this error itself and does not query
  // Windows.
  auto after = session->Lost();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), ERROR_WMI_INSTANCE_NOT_FOUND);
}

// A process started while the consumer runs arrives as a Kernel-Process
// start record with its ID, image and creation time.
TEST(LiveTest, CapturesAProcessStart) {
  SKIP_WITHOUT_ETW();
  const std::string name = TestSessionName("capture");
  auto session = SystemFacility().NewSession(name);
  ENABLE_OR_SKIP(*session, kProcessSpec);
  auto consumer = SystemFacility().NewConsumer();
  consumer->Attach(*session);
  auto started = consumer->Start();
  ASSERT_TRUE(started) << started.error().message();

  // Ends the wait below if the event never comes.
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread guard([&](std::stop_token own) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, own, 60s, [] { return false; });
    consumer->Stop();
  });

  wchar_t cmd[] = L"cmd.exe /c exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  std::optional<Record> found;
  while (auto r = consumer->Records().pop()) {
    const Record& rec = *r;
    if (!rec.eventData) continue;
    auto it = rec.eventData->find("ProcessID");
    if (it != rec.eventData->end() &&
        std::get<std::string>(it->second) == std::to_string(pi.dwProcessId)) {
      found = rec;
      break;
    }
  }
  // The capture's order: the session first; its trace then ends by itself
  // (the guard bounds the wait), which closes the queue.
  EXPECT_TRUE(session->Stop());
  while (consumer->Records().pop()) {
  }
  consumer->Stop();
  ASSERT_TRUE(found) << "no start record for process " << pi.dwProcessId
                     << (consumer->LastError()
                             ? "; " + consumer->LastError()->message()
                             : "");
  EXPECT_EQ(found->provider, "Microsoft-Windows-Kernel-Process");
  EXPECT_EQ(found->id, 1);
  EXPECT_EQ(found->pid, GetCurrentProcessId());
  EXPECT_TRUE(found->created);
  const Value* image = PropertyValue(*found->eventData, "ImageName");
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(std::get<std::string>(*image).ends_with("\\cmd.exe"))
      << std::get<std::string>(*image);
}

}  // namespace
}  // namespace sorix::etw
