#include "agent/internal/etw/sim/facility_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/etw/sim/trace_sim.h"

namespace sorix::etw {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSession = "SorixSensor";
// Contains the name in kSession, so the two must change together. The part after the colon is the
// message of the error's cause, which StartFailsWhenNoSessionRuns checks separately.
constexpr const char* kOpenTraceError =
    "failed to open trace SorixSensor: The instance name passed was not "
    "recognized as valid by a WMI data provider.";

// The pid serves as a serial number: tests tell by it which records arrived and in what order. It
// stays 0 where only the number of records matters.
Record Rec(std::string provider, std::uint16_t id, std::uint32_t pid = 0) {
  Record r;
  r.provider = std::move(provider);
  r.id = id;
  r.pid = pid;
  return r;
}

// A failed parse is recorded and an empty Provider returned, so the test goes on; ASSERT cannot be
// used in a function that returns a value. The streamed text is evaluated only on failure, so
// p.error() is not read when there is a value.
Provider MustParse(SimFacility& f, std::string_view spec) {
  auto p = f.ParseProvider(spec);
  EXPECT_TRUE(p.has_value()) << spec << ": " << p.error().message();
  return p.value_or(Provider{});
}

// pop() waits for a record and gives nothing once the queue is closed and empty. Drain therefore
// returns only after the source has ended or the consumer was stopped or cancelled; on a trace
// left open it would block.
std::vector<Record> Drain(RecordQueue& q) {
  std::vector<Record> out;
  while (auto r = q.pop()) out.push_back(std::move(*r));
  return out;
}

// Polls `pred` for up to five seconds; the waits in these tests end in
// milliseconds unless something is broken.
template <typename Pred>
bool WaitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The predicate runs before the deadline is looked at, so a condition that already holds costs
  // no sleep. It may run many times and may have effects, as in OpenFifoWriter.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Gives each user a fresh directory, so fixed file names do not collide between test runs. Declare
// it before the TraceRun that reads from it: the consumer is then stopped before the directory is
// removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // that outlives the call.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "sorix-sim-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Binary mode keeps "\r\n" and "\n" as given. The temporary stream is flushed and closed at the
// end of the statement, so a consumer started afterwards sees the whole file.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A session named kSession that runs with `specs` enabled.
std::unique_ptr<Session> RunningSession(SimFacility& f,
                                        std::vector<std::string_view> specs) {
  // NewSession returns a stopped session and the first Enable in the loop starts it, so an empty
  // `specs` would give back a session that is not running.
  auto s = f.NewSession(kSession);
  for (auto spec : specs) {
    auto r = s->Enable(MustParse(f, spec));
    EXPECT_TRUE(r.has_value()) << spec;
  }
  return s;
}

// Keeps the order of the records, so one comparison checks both which ones arrived and their
// sequence.
std::vector<std::uint32_t> Pids(const std::vector<Record>& rs) {
  std::vector<std::uint32_t> out;
  for (const auto& r : rs) out.push_back(r.pid);
  return out;
}

// --- Providers.

TEST(SimFacility, ResolvesRegisteredProvidersOnly) {
  SimFacility f;
  auto p = f.ParseProvider("PowerShellCore:0xff:4104:0xffffffffffffffff");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->guid, (Guid{0xf90714a8,
                           0x5509,
                           0x434a,
                           {0xbf, 0x6d, 0xb1, 0x62, 0x4c, 0x8a, 0x19, 0xa2}}));
  EXPECT_EQ(p->eventIDs, std::vector<std::uint16_t>{4104});

  // SetProviders replaces the whole table, so a name left out of the new list stops resolving.
  // This relies on PowerShellCore being the last of the defaults.
  auto defaults = DefaultSimProviders();
  defaults.pop_back();  // no PowerShell 7 on this machine
  f.SetProviders(defaults);
  p = f.ParseProvider("PowerShellCore:0xff:4104:0xffffffffffffffff");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "unknown provider PowerShellCore");

  // RegisterProvider adds to the current table. The spec is a bare name this time: the fields
  // after it may be left out.
  f.RegisterProvider("Custom", MadeUpGuid("Custom"));
  p = f.ParseProvider("Custom");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->guid, MadeUpGuid("Custom"));
  // The GUID is derived from the exact spelling, so names that differ only in case get different
  // ones.
  EXPECT_NE(MadeUpGuid("Custom"), MadeUpGuid("custom"));
}

// --- Sessions.

TEST(SimSession, FirstEnableStartsTheSession) {
  SimFacility f;
  auto s = f.NewSession(kSession);
  EXPECT_TRUE(f.RunningSessions().empty()) << "a new session is stopped";
  // Counts session objects created, whether or not they were ever started.
  EXPECT_EQ(f.Counters().sessionObjects, 1);

  const Provider proc =
      MustParse(f, "Microsoft-Windows-Kernel-Process:0xff:1:0x10");
  // After the name come level, event IDs, match-any and match-all: "4:12,28:0x30:0x1" gives level
  // 4, IDs 12 and 28, and the masks 0x30 and 0x1 that are checked below.
  const Provider net =
      MustParse(f, "Microsoft-Windows-Kernel-Network:4:12,28:0x30:0x1");
  ASSERT_TRUE(s->Enable(proc).has_value());
  ASSERT_TRUE(s->Enable(net).has_value());
  // Enabling again changes the settings rather than adding a second entry.
  Provider proc2 = proc;
  // Only the level differs from `proc`, and the GUID is the same. The entry must keep its first
  // place and show 5 instead of 0xff.
  proc2.level = 5;
  ASSERT_TRUE(s->Enable(proc2).has_value());

  const auto running = f.RunningSessions();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].name, kSession);
  EXPECT_FALSE(running[0].leftOver);
  ASSERT_EQ(running[0].providers.size(), 2u);
  EXPECT_EQ(running[0].providers[0].name, "Microsoft-Windows-Kernel-Process");
  EXPECT_EQ(running[0].providers[0].level, 5);
  EXPECT_EQ(running[0].providers[1].guid, net.guid);
  EXPECT_EQ(running[0].providers[1].level, 4);
  EXPECT_EQ(running[0].providers[1].eventIDs,
            (std::vector<std::uint16_t>{12, 28}));
  EXPECT_EQ(running[0].providers[1].matchAny, 0x30u);
  EXPECT_EQ(running[0].providers[1].matchAll, 0x1u);
  // Three Enable calls give one start, because only the first found the session stopped.
  EXPECT_EQ(f.Counters().starts, 1);
  EXPECT_EQ(f.Counters().startAttempts, 1);

  // The session object says the same of itself.
  const auto enabled = s->Enabled();
  ASSERT_EQ(enabled.size(), 2u);
  EXPECT_EQ(enabled[0].guid, proc.guid);
  EXPECT_EQ(enabled[0].level, 5);
  EXPECT_EQ(enabled[1].guid, net.guid);
  EXPECT_EQ(enabled[1].eventIDs, (std::vector<std::uint16_t>{12, 28}));
}

TEST(SimSession, DeniedStartFailsAndIsTriedAgain) {
  SimFacility f;
  f.DenySessionStart(true);
  auto s = f.NewSession(kSession);
  const Provider dns = MustParse(f, "Microsoft-Windows-DNS-Client");
  // Two rounds show that a refused start is not remembered: each Enable on a stopped session tries
  // again and reports the same error.
  for (int i = 0; i < 2; ++i) {
    auto r = s->Enable(dns);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Access is denied.");
    EXPECT_EQ(r.error().code(), kErrorAccessDenied);
  }
  EXPECT_TRUE(f.RunningSessions().empty());

  f.DenySessionStart(false);
  ASSERT_TRUE(s->Enable(dns).has_value());
  EXPECT_EQ(f.RunningSessions().size(), 1u);
  // Attempts include the refused ones, two denied and one granted, while `starts` counts only the
  // granted one.
  EXPECT_EQ(f.Counters().startAttempts, 3);
  EXPECT_EQ(f.Counters().starts, 1);
}

TEST(SimSession, ReplacesASessionLeftRunning) {
  SimFacility f;
  f.LeaveSessionRunning(kSession);
  f.LeaveSessionRunning("SomeoneElse");
  auto before = f.RunningSessions();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(before[0].leftOver && before[1].leftOver);

  // Enabling finds a left-over session of the same name, stops it and starts its own in its place.
  // The session named SomeoneElse must survive this.
  auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
  const auto after = f.RunningSessions();
  ASSERT_EQ(after.size(), 2u);
  // Looks the session up by name, so the test does not depend on the order in which running
  // sessions are listed.
  const auto ours = std::find_if(after.begin(), after.end(),
                                 [](auto& i) { return i.name == kSession; });
  ASSERT_NE(ours, after.end());
  EXPECT_FALSE(ours->leftOver);
  EXPECT_EQ(ours->providers.size(), 1u);
  // Ending the left-over session counts as a stop as well, so this one Enable gives one
  // replacement, one stop and one start. Sessions put there by LeaveSessionRunning do not count as
  // starts.
  const SimCounters c = f.Counters();
  EXPECT_EQ(c.replaced, 1);
  EXPECT_EQ(c.stops, 1);
  EXPECT_EQ(c.starts, 1);
}

TEST(SimSession, StopTwiceFailsHarmlessly) {
  SimFacility f;
  // This object was never started, so its Stop has nothing to end and gets the same error code as
  // a query for an unknown instance.
  auto never = f.NewSession(kSession);
  auto r = never->Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), kErrorWmiInstanceNotFound);

  auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
  ASSERT_TRUE(s->Stop().has_value());
  EXPECT_TRUE(f.RunningSessions().empty());
  r = s->Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "The instance name passed was not recognized as valid by a WMI "
            "data provider.");
  // Only one of the three Stop calls ended a session; the failed ones leave the counter alone.
  EXPECT_EQ(f.Counters().stops, 1);

  // A stopped session is started again by the next enable.
  ASSERT_TRUE(s->Enable(MustParse(f, "PowerShellCore")).has_value());
  EXPECT_EQ(f.RunningSessions().size(), 1u);
  EXPECT_EQ(f.Counters().starts, 2);
}

// Losses are counted per running session and read while it runs; a session
// that does not run cannot be asked, and loses nothing.
TEST(SimSession, LostCountsWhatTheRunningSessionLost) {
  SimFacility f;
  auto never = f.NewSession(kSession);
  f.LoseOnSession(kSession, 3, 1);  // nothing runs: nothing counted
  auto r = never->Lost();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), kErrorWmiInstanceNotFound);

  auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
  auto lost = s->Lost();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->events, 0u);
  EXPECT_EQ(lost->buffers, 0u);
  f.LoseOnSession(kSession, 5, 2);
  // Losses are booked by session name, so this call must not show in the totals of kSession.
  f.LoseOnSession("SomeoneElse", 9, 9);
  f.LoseOnSession(kSession, 1, 0);
  lost = s->Lost();
  ASSERT_TRUE(lost.has_value());
  // 5 + 1 events and 2 + 0 buffers. The 3 and 1 reported before the start are not included.
  EXPECT_EQ(lost->events, 6u);
  EXPECT_EQ(lost->buffers, 2u);

  ASSERT_TRUE(s->Stop().has_value());
  EXPECT_FALSE(s->Lost().has_value());
  // A new start counts afresh.
  ASSERT_TRUE(s->Enable(MustParse(f, "PowerShellCore")).has_value());
  lost = s->Lost();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->events, 0u);
}

TEST(SimSession, StopFromTwoThreadsStopsOnce) {
  // Repeated because a single round may happen to run the two calls one after the other without
  // any overlap.
  for (int round = 0; round < 50; ++round) {
    SimFacility f;
    auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
    // Each thread adds 1 if its own Stop succeeded. The later caller has to find the session
    // already stopped, so the sum must be exactly 1. The jthreads join at the end of the inner
    // block, before anything is read.
    std::atomic<int> ok{0};
    {
      std::jthread a([&] { ok += s->Stop().has_value(); });
      std::jthread b([&] { ok += s->Stop().has_value(); });
    }
    ASSERT_EQ(ok.load(), 1) << "round " << round;
    ASSERT_EQ(f.Counters().stops, 1) << "round " << round;
    ASSERT_TRUE(f.RunningSessions().empty()) << "round " << round;
  }
}

// --- Consumers.

TEST(SimConsumer, StartFailsWhenNoSessionRuns) {
  SimFacility f;
  f.DenySessionStart(true);
  auto s = f.NewSession(kSession);
  ASSERT_FALSE(s->Enable(MustParse(f, "Microsoft-Windows-DNS-Client")));
  auto c = f.NewConsumer();
  c->Attach(*s);
  auto r = c->Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kOpenTraceError);
  EXPECT_EQ(r.error().code(), kErrorWmiInstanceNotFound);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(),
            "The instance name passed was not recognized as valid by a WMI "
            "data provider.");
  c->Stop();
  EXPECT_FALSE(c->Records().pop().has_value());
}

TEST(SimConsumer, DeliversEnabledEventsInOrder) {
  SimFacility f;
  f.DeliverRecords({
      Rec("Microsoft-Windows-Kernel-Process", 1, 1),    // listed
      Rec("Microsoft-Windows-Kernel-Process", 2, 2),    // ID not listed
      Rec("Microsoft-Windows-Kernel-Network", 28, 3),   // listed
      Rec("Microsoft-Windows-Kernel-Network", 13, 4),   // ID not listed
      Rec("Microsoft-Windows-DNS-Client", 9, 5),        // no ID list
      Rec("Microsoft-Windows-PowerShell", 4104, 6),     // not enabled
      Rec("Unregistered", 1, 7),                        // not enabled
      Rec("Microsoft-Windows-Kernel-Network", 12, 8),   // listed
      Rec("Microsoft-Windows-DNS-Client", 3006, 9),     // no ID list
      Rec("microsoft-windows-dns-client", 3006, 10),    // other name
      Rec("Microsoft-Windowz-Kernel-Network", 12, 11),  // same length and end
      Rec("Kernel-Network", 12, 12),                    // same end
      Rec("", 12, 13),                                  // no name
  });
  auto s = RunningSession(f, {"Microsoft-Windows-Kernel-Process:0xff:1:0x10",
                              "Microsoft-Windows-Kernel-Network:0xff:12,28",
                              "Microsoft-Windows-DNS-Client"});
  auto c = f.NewConsumer();
  c->Attach(*s);
  ASSERT_TRUE(c->Start().has_value());
  // The list ends by itself, which closes the queue without a Stop.
  const auto got = Drain(c->Records());
  EXPECT_EQ(Pids(got), (std::vector<std::uint32_t>{1, 3, 5, 8, 9}));
  EXPECT_FALSE(c->LastError().has_value());
  c->Stop();
}

TEST(SimConsumer, EachAttachedSessionIsItsOwnTrace) {
  SimFacility f;
  f.DeliverRecords({Rec("Microsoft-Windows-DNS-Client", 3006, 1),
                    Rec("PowerShellCore", 4104, 2)});
  auto a = f.NewSession("A");
  auto b = f.NewSession("B");
  ASSERT_TRUE(a->Enable(MustParse(f, "Microsoft-Windows-DNS-Client")));
  ASSERT_TRUE(b->Enable(MustParse(f, "Microsoft-Windows-DNS-Client")));
  ASSERT_TRUE(b->Enable(MustParse(f, "PowerShellCore")));
  auto c = f.NewConsumer();
  c->Attach(*a);
  c->Attach(*b);
  ASSERT_TRUE(c->Start().has_value());
  auto pids = Pids(Drain(c->Records()));
  std::sort(pids.begin(), pids.end());
  // The queue closes only once both traces have ended.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 1, 2}));
  c->Stop();
}

TEST(SimConsumer, FullQueueHoldsTheProducerBack) {
  SimFacility f;
  constexpr std::uint32_t kCount = 10000;
  std::vector<Record> records;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    records.push_back(Rec("Microsoft-Windows-DNS-Client", 3006, i));
  }
  f.DeliverRecords(std::move(records));
  auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
  auto c = f.NewConsumer();
  c->Attach(*s);
  ASSERT_TRUE(c->Start().has_value());

  ASSERT_TRUE(WaitUntil([&] {
    return f.Counters().queued == static_cast<int>(kRecordQueueCapacity);
  }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.Counters().queued, static_cast<int>(kRecordQueueCapacity))
      << "the producer must wait while the queue is full";

  std::uint32_t next = 0;
  while (auto r = c->Records().pop()) {
    ASSERT_EQ(r->pid, next) << "lost or reordered";
    if (++next % 1000 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(next, kCount);
  c->Stop();
}

// With the queue full, the consumer's Stop gives up on the records still
// waiting for room at once; a stopped session does not: what it logged
// still comes through as the queue is read, and then the trace ends.
TEST(SimConsumer, FullQueueAtStop) {
  const struct {
    const char* name;
    bool stopSession;  // else the consumer is stopped
    std::size_t want;  // records read in all
  } cases[] = {
      {"consumer stopped", false, kRecordQueueCapacity},
      {"session stopped", true, 2 * kRecordQueueCapacity},
  };
  for (const auto& c : cases) {
    SimFacility f;
    std::vector<Record> records(2 * kRecordQueueCapacity,
                                Rec("Microsoft-Windows-DNS-Client", 3006));
    f.DeliverRecords(std::move(records), /*thenEnd=*/false);
    auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
    auto con = f.NewConsumer();
    con->Attach(*s);
    ASSERT_TRUE(con->Start().has_value()) << c.name;
    ASSERT_TRUE(WaitUntil([&] {
      return f.Counters().queued == static_cast<int>(kRecordQueueCapacity);
    })) << c.name;

    if (c.stopSession) {
      ASSERT_TRUE(s->Stop().has_value()) << c.name;
    } else {
      con->Stop();  // must not wait for someone to make room
    }
    // Queued records are still there; the queue closes after them.
    EXPECT_EQ(Drain(con->Records()).size(), c.want) << c.name;
    EXPECT_EQ(f.Counters().queued, static_cast<int>(c.want)) << c.name;
    con->Stop();
  }
}

// A session stopped while its trace is open hands over the events its
// buffers held (through its filter), then the trace ends by itself. A
// consumer stopped first, or a trace that ended before the session stopped,
// gets none of them.
TEST(SimConsumer, StoppedSessionHandsOverItsBuffers) {
  const struct {
    const char* name;
    bool thenEnd;      // the trace ends after its records by itself
    bool stopSession;  // else the consumer is stopped
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"session stopped", false, true, {1, 2, 4}},
      {"consumer stopped", false, false, {1}},
      {"trace ended first", true, true, {1}},
  };
  for (const auto& c : cases) {
    SimFacility f;
    f.HoldUntilStop({Rec("Microsoft-Windows-DNS-Client", 3006, 2),
                     Rec("Microsoft-Windows-PowerShell", 4104, 3),  // filtered
                     Rec("Microsoft-Windows-DNS-Client", 3006, 4)});
    f.DeliverRecords({Rec("Microsoft-Windows-DNS-Client", 3006, 1)}, c.thenEnd);
    auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
    auto con = f.NewConsumer();
    con->Attach(*s);
    ASSERT_TRUE(con->Start().has_value()) << c.name;
    auto first = con->Records().pop();
    ASSERT_TRUE(first.has_value()) << c.name;
    std::vector<std::uint32_t> got = {first->pid};
    if (c.thenEnd) {
      ASSERT_FALSE(con->Records().pop().has_value()) << c.name;
    }
    if (c.stopSession) {
      ASSERT_TRUE(s->Stop().has_value()) << c.name;
    } else {
      con->Stop();
    }
    for (auto r : Drain(con->Records())) got.push_back(r.pid);
    EXPECT_EQ(got, c.want) << c.name;
    con->Stop();
    if (!c.stopSession) {
      EXPECT_TRUE(s->Stop().has_value()) << c.name;
    }
  }
}

// Stop with a wait: the trace that ends within it delivers everything; one
// whose session never stops is closed when the wait is over.
TEST(SimConsumer, StopWaitsForTheTraceToEndWithinItsLimit) {
  for (const bool sessionStops : {true, false}) {
    const char* name = sessionStops ? "session stops" : "session runs on";
    SimFacility f;
    f.HoldUntilStop({Rec("Microsoft-Windows-DNS-Client", 3006, 2)});
    f.DeliverRecords({Rec("Microsoft-Windows-DNS-Client", 3006, 1)},
                     /*thenEnd=*/false);
    auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
    auto con = f.NewConsumer();
    con->Attach(*s);
    ASSERT_TRUE(con->Start().has_value()) << name;
    ASSERT_TRUE(con->Records().pop().has_value()) << name;
    // The capture's order: the session first, then the consumer with a wait
    // that, when the session does stop, only bounds a failure.
    auto stopped = std::async(std::launch::async, [&] {
      if (sessionStops) (void)s->Stop();
      con->Stop(sessionStops ? 60s : 20ms);
    });
    const auto rest = Drain(con->Records());
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << name;
    EXPECT_EQ(Pids(rest), sessionStops ? std::vector<std::uint32_t>{2}
                                       : std::vector<std::uint32_t>{})
        << name;
  }
}

TEST(SimConsumer, StoppedSessionEndsTheTrace) {
  for (const bool records : {false, true}) {
    const char* name = records ? "records then open" : "nothing";
    SimFacility f;
    if (records) {
      f.DeliverRecords({Rec("Microsoft-Windows-DNS-Client", 3006, 1)},
                       /*thenEnd=*/false);
    }
    auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
    auto c = f.NewConsumer();
    c->Attach(*s);
    ASSERT_TRUE(c->Start().has_value()) << name;
    if (records) {
      ASSERT_EQ(c->Records().pop()->pid, 1u) << name;
    }
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(c->Records().closed()) << name << ": ended by itself";
    ASSERT_TRUE(s->Stop().has_value()) << name;
    EXPECT_FALSE(c->Records().pop().has_value()) << name;
    c->Stop();
  }
}

TEST(SimConsumer, StopFromTwoThreads) {
  for (int round = 0; round < 20; ++round) {
    SimFacility f;
    auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
    auto c = f.NewConsumer();
    c->Attach(*s);
    ASSERT_TRUE(c->Start().has_value());
    bool closedA = false, closedB = false;
    {
      std::jthread a([&] {
        c->Stop();
        closedA = c->Records().closed();
      });
      std::jthread b([&] {
        c->Stop();
        closedB = c->Records().closed();
      });
    }
    ASSERT_TRUE(closedA && closedB) << "round " << round;
    c->Stop();
  }
}

TEST(SimConsumer, StopBeforeStart) {
  SimFacility f;
  auto c = f.NewConsumer();
  c->Stop();
  EXPECT_TRUE(c->Records().closed());
  EXPECT_FALSE(c->Start().has_value());
}

TEST(SimConsumer, InjectedErrorIsTheLastError) {
  SimFacility f;
  f.InjectConsumerError(base::Error("ProcessTrace: The data is invalid.", 13));
  f.DeliverRecords({Rec("Microsoft-Windows-DNS-Client", 3006, 1)});
  auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
  auto c = f.NewConsumer();
  c->Attach(*s);
  ASSERT_TRUE(c->Start().has_value());
  EXPECT_EQ(Drain(c->Records()).size(), 1u);
  ASSERT_TRUE(c->LastError().has_value());
  EXPECT_EQ(c->LastError()->message(), "ProcessTrace: The data is invalid.");
  EXPECT_EQ(c->LastError()->code(), 13);
}

// --- Trace files.

// A consumer of kSession with the DNS client enabled, replaying `path`.
struct TraceRun {
  SimFacility f;
  std::unique_ptr<Session> s;
  std::unique_ptr<Consumer> c;

  explicit TraceRun(const std::string& path) {
    f.DeliverTraceFile(path);
    s = RunningSession(f, {"Microsoft-Windows-DNS-Client::3006"});
    c = f.NewConsumer();
    c->Attach(*s);
    EXPECT_TRUE(c->Start().has_value());
  }
  ~TraceRun() { c->Stop(); }
};

// Returns the line without a line feed, so callers can choose "\n", "\r\n", nothing, or a cut in
// the middle.
std::string DnsLine(std::uint32_t pid) {
  return R"({"provider":"Microsoft-Windows-DNS-Client","id":3006,"pid":)" +
         std::to_string(pid) + "}";
}

TEST(SimTraceFile, ReplaysGoodLinesAndKeepsTheLastError) {
  TempDir dir;
  const std::string path = dir.File("trace.ndjson");
  WriteFile(path,
            DnsLine(1) + "\n" +  // 1
                "\n" +           // 2
                "  \r\n" +       // 3
                "{oops\n" +      // 4
                R"({"provider":"Microsoft-Windows-DNS-Client","id":9})"
                "\n" +  // 5
                DnsLine(2) +
                "\r\n" +  // 6
                R"({"provider":"P","id":70000})"
                "\n" +        // 7
                DnsLine(3));  // 8, without a line feed
  TraceRun run(path);
  EXPECT_EQ(Pids(Drain(run.c->Records())),
            (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_TRUE(run.c->LastError().has_value());
  EXPECT_EQ(run.c->LastError()->message(),
            "trace " + path + ":7: \"id\": 70000 does not fit in 16 bits");
}

TEST(SimTraceFile, MalformedLineBecomesTheLastError) {
  struct Case {
    const char* name;
    std::string line;
    const char* error;
  };
  // Each bad line is placed second, between two good ones, to show that reading goes on after it.
  // The numbers are the first that do not fit: 65536 is 2^16 and 4294967296 is 2^32.
  const Case cases[] = {
      {"bad JSON", "{\"provider\":", "invalid JSON"},
      {"wrong type", R"({"provider":"P","id":true})",
       "\"id\": not an integer: true"},
      {"id out of range", R"({"provider":"P","id":65536})",
       "\"id\": 65536 does not fit in 16 bits"},
      {"pid out of range", R"({"provider":"P","id":1,"pid":4294967296})",
       "\"pid\": 4294967296 does not fit in 32 bits"},
      {"bad time", R"({"provider":"P","id":1,"time":"yesterday"})",
       "\"time\": \"yesterday\" is not an RFC 3339 time"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The same file is rewritten for each case. The TraceRun of the previous pass is already
    // destroyed by then, so no consumer is still reading it.
    const std::string path = dir.File("t.ndjson");
    WriteFile(path, DnsLine(1) + "\n" + c.line + "\n" + DnsLine(2) + "\n");
    TraceRun run(path);
    EXPECT_EQ(Pids(Drain(run.c->Records())), (std::vector<std::uint32_t>{1, 2}))
        << c.name;
    ASSERT_TRUE(run.c->LastError().has_value()) << c.name;
    EXPECT_EQ(run.c->LastError()->message(), "trace " + path + ":2: " + c.error)
        << c.name;
  }
}

TEST(SimTraceFile, ManyAndLongLines) {
  TempDir dir;
  const std::string path = dir.File("big.ndjson");
  {
    std::ofstream out(path, std::ios::binary);
    for (std::uint32_t i = 0; i < 20000; ++i) out << DnsLine(i) << "\n";
    // Longer than the read block, but kept.
    out << R"({"provider":"Microsoft-Windows-DNS-Client","id":3006,"pid":20000,)"
        << R"("event_data":{"QueryName":")" << std::string(3 << 20, 'a')
        << "\"}}\n";
    // Too long to hold: skipped and reported, the next line still counts.
    out << R"({"provider":"Microsoft-Windows-DNS-Client","id":3006,"pid":1,)"
        << R"("event_data":{"QueryName":")" << std::string(17 << 20, 'b')
        << "\"}}\n";
    out << DnsLine(20001) << "\n";
  }
  TraceRun run(path);
  const auto got = Drain(run.c->Records());
  ASSERT_EQ(got.size(), 20002u);
  for (std::uint32_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].pid, i) << "record " << i;
  }
  const Value* name = PropertyValue(*got[20000].eventData, "QueryName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::get<std::string>(*name).size(), 3u << 20);
  ASSERT_TRUE(run.c->LastError().has_value());
  EXPECT_EQ(run.c->LastError()->message(),
            "trace " + path + ":20002: line longer than 16777216 bytes");
}

// Records of one kind in changing shapes come out each as its line reads on
// its own: nothing of one record shows in the next.
TEST(SimTraceFile, RecordsOfChangingShapesComeOutAsTheirLinesRead) {
  TempDir dir;
  const std::string path = dir.File("reuse.ndjson");
  std::vector<std::string> lines;
  // The different divisors make neighbouring records differ in name length and in fields. Record
  // 15 has fifteen x, a server list and a field Extra1 (15 % 7), while record 16 has neither of
  // those two fields.
  for (std::uint32_t i = 0; i < 5000; ++i) {
    std::string line =
        R"({"provider":"Microsoft-Windows-DNS-Client","id":3006,"pid":)" +
        std::to_string(i) + R"(,"event_data":{"QueryName":"host)" +
        std::to_string(i) + std::string(i % 40, 'x') + R"(.example")";
    if (i % 3 == 0)
      line += R"(,"ServerList":["10.0.0.1","10.0.0.)" +
              std::to_string(i % 256) + R"("])";
    if (i % 5 == 0) line += R"(,"Extra)" + std::to_string(i % 7) + R"(":"e")";
    line += "}}";
    lines.push_back(std::move(line));
  }
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l << "\n";
  }
  TraceRun run(path);
  auto& q = run.c->Records();
  // All records are kept until the queue has closed and compared only then, so a record that
  // changed after it was popped would be noticed.
  std::vector<Record> got;
  while (auto r = q.pop()) got.push_back(std::move(*r));
  ASSERT_EQ(got.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The expected value comes from parsing the same line by itself, with no other record before
    // it.
    auto want = ParseTraceLine(lines[i]);
    ASSERT_TRUE(want.has_value()) << "line " << i;
    EXPECT_EQ(got[i].pid, want->pid) << "line " << i;
    EXPECT_EQ(got[i].eventData, want->eventData) << "line " << i;
  }
  EXPECT_FALSE(run.c->LastError().has_value());
}

TEST(SimTraceFile, MissingFileEndsTheTrace) {
  TempDir dir;
  const std::string path = dir.File("absent.ndjson");
  // The constructor expects Start to succeed, so the missing file has to show as an empty, closed
  // queue plus an error that carries the system's code.
  TraceRun run(path);
  EXPECT_TRUE(Drain(run.c->Records()).empty());
  ASSERT_TRUE(run.c->LastError().has_value());
  EXPECT_EQ(run.c->LastError()->message(),
            "open " + path + ": no such file or directory");
  EXPECT_EQ(run.c->LastError()->code(), ENOENT);
}

// Opens the FIFO for writing once the consumer has opened it for reading.
int OpenFifoWriter(const std::string& path) {
  int fd = -1;
  WaitUntil([&] {
    // With O_NONBLOCK, opening a FIFO for writing fails while nobody reads it, so the loop can
    // retry instead of blocking. If no reader appears in time, -1 is returned.
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  });
  return fd;
}

// Expects the whole string to go through in one write, which suits the short lines used here. A
// failed ASSERT leaves only this helper, not the calling test.
void WriteAll(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

TEST(SimTraceFile, FifoDeliversAsWrittenAndStopsPromptly) {
  TempDir dir;
  const std::string path = dir.File("live");
  // The FIFO must exist before TraceRun starts the consumer, or the trace would end with an open
  // error.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  TraceRun run(path);
  const int w = OpenFifoWriter(path);
  ASSERT_GE(w, 0);

  // The writer stays open, so this record has to arrive as soon as its line is complete and not
  // only at the end of the input.
  WriteAll(w, DnsLine(1) + "\n");
  auto r = run.c->Records().pop();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pid, 1u);

  // Half a line is held back until its line feed arrives.
  const std::string line = DnsLine(2);
  WriteAll(w, line.substr(0, 20));
  // Lets the reader pick up the first 20 bytes by themselves. Were they parsed as a line, both
  // halves would be invalid and pid 2 would never arrive.
  std::this_thread::sleep_for(10ms);
  WriteAll(w, line.substr(20) + "\n");
  r = run.c->Records().pop();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pid, 2u);

  // The writer keeps the FIFO open; Stop must not hang on the read.
  auto stopped = std::async(std::launch::async, [&] { run.c->Stop(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(run.c->Records().pop().has_value());
  ::close(w);
}

TEST(SimTraceFile, FifoEndsWhenItsWriterCloses) {
  TempDir dir;
  const std::string path = dir.File("live");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  TraceRun run(path);
  const int w = OpenFifoWriter(path);
  ASSERT_GE(w, 0);
  // Closing the writer ends the input, and that completes the second line, which has no line feed.
  // It must count as a record and leave no error.
  WriteAll(w, DnsLine(1) + "\n" + DnsLine(2));
  ::close(w);
  EXPECT_EQ(Pids(Drain(run.c->Records())), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(run.c->LastError().has_value());
}

// --- The machine's capture lock.

// One holder at a time on a machine: without a directory the facility
// itself is the machine; with one, every facility (and process) naming the
// same directory shares it, and a released lock can be taken again.
TEST(SimMachineLock, OneHolderPerMachine) {
  TempDir dir;
  const std::string machine = dir.File("machine");
  SimFacility alone;
  SimFacility a, b, elsewhere;
  a.SetLockDirectory(machine);
  b.SetLockDirectory(machine);
  elsewhere.SetLockDirectory(dir.File("other"));

  for (SimFacility* f : {&alone, &a}) {
    auto held = f->LockMachine();
    ASSERT_TRUE(held.has_value()) << held.error().message();
    ASSERT_NE(*held, nullptr);
    auto second = (f == &a ? b : alone).LockMachine();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, nullptr) << "taken twice";
    if (f == &a) {
      auto other = elsewhere.LockMachine();
      ASSERT_TRUE(other.has_value());
      EXPECT_NE(*other, nullptr) << "another machine's lock is its own";
    }
    held->reset();
    auto again = (f == &a ? b : alone).LockMachine();
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, nullptr) << "not let go";
  }
  EXPECT_TRUE(std::filesystem::exists(machine + "/capture.lock"));
}

TEST(SimMachineLock, UnusableDirectoryIsAnError) {
  TempDir dir;
  const std::string file = dir.File("plain-file");
  WriteFile(file, "x");
  SimFacility f;
  f.SetLockDirectory(file + "/machine");
  auto r = f.LockMachine();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "mkdir " + file + "/machine: not a directory");
}

// --- Set-up from the environment.

TEST(ConfigureSimFromEnvironment, MachineDirectoryHoldsTheLock) {
  TempDir dir;
  const std::string machine = dir.File("m");
  SimFacility f;
  ConfigureSimFromEnvironment(f, [&](const char* key) -> const char* {
    return std::string_view(key) == "SORIX_SIM_MACHINE" ? machine.c_str()
                                                        : nullptr;
  });
  auto held = f.LockMachine();
  ASSERT_TRUE(held.has_value()) << held.error().message();
  ASSERT_NE(*held, nullptr);
  EXPECT_TRUE(std::filesystem::exists(machine + "/capture.lock"));
  SimFacility same;
  same.SetLockDirectory(machine);
  EXPECT_EQ(same.LockMachine().value_or(nullptr), nullptr);
}

TEST(ConfigureSimFromEnvironment, ReadsTheVariables) {
  TempDir dir;
  const std::string trace = dir.File("env.ndjson");
  WriteFile(trace, DnsLine(7) + "\n");

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> known;    // provider names that resolve
    std::vector<std::string> unknown;  // and some that do not
    bool denied;
    std::vector<std::uint32_t> delivered;
  };
  const std::vector<std::string> five = {
      "Microsoft-Windows-Kernel-Process", "Microsoft-Windows-DNS-Client",
      "Microsoft-Windows-Kernel-Network", "Microsoft-Windows-PowerShell",
      "PowerShellCore"};
  const Case cases[] = {
      {"nothing set", {}, five, {"Custom"}, false, {}},
      {"provider list",
       {{"SORIX_SIM_PROVIDERS", "Microsoft-Windows-DNS-Client, Custom ,,"}},
       {"Microsoft-Windows-DNS-Client", "Custom"},
       {"PowerShellCore", " Custom"},
       false,
       {}},
      {"empty provider list",
       {{"SORIX_SIM_PROVIDERS", ""}},
       {},
       {"Microsoft-Windows-DNS-Client"},
       false,
       {}},
      {"denied", {{"SORIX_SIM_DENY_TRACE", "1"}}, five, {}, true, {}},
      {"deny needs exactly 1",
       {{"SORIX_SIM_DENY_TRACE", "true"}},
       five,
       {},
       false,
       {}},
      {"trace", {{"SORIX_SIM_TRACE", trace}}, five, {}, false, {7}},
  };
  for (const auto& c : cases) {
    SimFacility f;
    ConfigureSimFromEnvironment(f, [&](const char* key) -> const char* {
      auto it = c.env.find(key);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    for (const auto& name : c.known) {
      auto p = f.ParseProvider(name);
      ASSERT_TRUE(p.has_value()) << c.name << ": " << name;
      const auto defaults = DefaultSimProviders();
      auto d = std::find_if(defaults.begin(), defaults.end(),
                            [&](auto& x) { return x.first == name; });
      EXPECT_EQ(p->guid, d != defaults.end() ? d->second : MadeUpGuid(name))
          << c.name << ": " << name;
    }
    for (const auto& name : c.unknown) {
      EXPECT_FALSE(f.ParseProvider(name).has_value()) << c.name << ": " << name;
    }

    if (c.known.empty()) continue;
    auto s = f.NewSession(kSession);
    bool enabled = true;
    for (const auto& name : c.known) {
      enabled = s->Enable(MustParse(f, name)).has_value() && enabled;
    }
    ASSERT_EQ(enabled, !c.denied) << c.name;
    if (c.denied) continue;
    auto con = f.NewConsumer();
    con->Attach(*s);
    ASSERT_TRUE(con->Start().has_value()) << c.name;
    if (c.delivered.empty()) {
      // No trace: the consumer keeps waiting until it is stopped.
      std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(con->Records().closed()) << c.name;
      con->Stop();
    } else {
      EXPECT_EQ(Pids(Drain(con->Records())), c.delivered) << c.name;
    }
  }
}

// A paced trace delivers all its records, in order; a rate that is not one
// ends the trace at once with the reason as the consumer's last error.
TEST(ConfigureSimFromEnvironment, ReadsTheRate) {
  TempDir dir;
  const std::string trace = dir.File("env.ndjson");
  WriteFile(trace, DnsLine(7) + "\n" + DnsLine(8) + "\n");
  const struct {
    const char* rate;
    std::vector<std::uint32_t> delivered;
    const char* lastError;  // nullptr: none
  } cases[] = {
      {"1000000", {7, 8}, nullptr},
      {"", {7, 8}, nullptr},
      {"fast",
       {},
       "SORIX_SIM_RATE: \"fast\" is not a number of events a second from 1 "
       "to 1000000000"},
  };
  for (const auto& c : cases) {
    SimFacility f;
    ConfigureSimFromEnvironment(f, [&](const char* key) -> const char* {
      if (std::string_view(key) == "SORIX_SIM_TRACE") return trace.c_str();
      if (std::string_view(key) == "SORIX_SIM_RATE") return c.rate;
      return nullptr;
    });
    auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
    auto con = f.NewConsumer();
    con->Attach(*s);
    ASSERT_TRUE(con->Start().has_value()) << c.rate;
    EXPECT_EQ(Pids(Drain(con->Records())), c.delivered) << c.rate;
    const auto last = con->LastError();
    ASSERT_EQ(last.has_value(), c.lastError != nullptr) << c.rate;
    if (last) {
      EXPECT_EQ(last->message(), c.lastError) << c.rate;
    }
  }
}

// The processing threads carry the stand-in's name, which tells them apart
// from the agent's own threads in /proc.
TEST(SimConsumer, ProcessingThreadsAreNamed) {
  auto named = [] {
    int n = 0;
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "sorix-sim";
    }
    return n;
  };
  const int before = named();
  SimFacility f;  // delivers nothing: the trace stays open
  auto s = RunningSession(f, {"Microsoft-Windows-DNS-Client"});
  auto c = f.NewConsumer();
  c->Attach(*s);
  ASSERT_TRUE(c->Start().has_value());
  EXPECT_TRUE(WaitUntil([&] { return named() == before + 1; }));
  c->Stop();
  EXPECT_EQ(named(), before);
}

}  // namespace
}  // namespace sorix::etw
