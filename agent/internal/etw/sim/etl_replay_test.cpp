#include "agent/internal/etw/sim/etl_replay.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/etw/format_fixtures.h"
#include "agent/internal/etw/sim/etl_fixtures.h"
#include "agent/internal/etw/sim/etl_reader_testing.h"
#include "agent/internal/etw/sim/templates.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

using etl_fixtures::EtlWriter;
using etl_fixtures::EventSpec;
using etl_fixtures::TempDir;
using etl_fixtures::TestData;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kAll = ~std::uint64_t{0};

// The providers as the agent enables them (with its fixes), resolved on a
// machine that registers the five.
std::vector<Provider> AgentProviders() {
  using namespace known_provider;
  const std::map<std::string, Guid, std::less<>> machine = {
      {kKernelProcess, kKernelProcessGuid},   {kDnsClient, kDnsClientGuid},
      {kKernelNetwork, kKernelNetworkGuid},   {kPowerShell, kPowerShellGuid},
      {kPowerShellCore, kPowerShellCoreGuid},
  };
  auto resolve = [&](std::string_view name) -> std::optional<Guid> {
    auto it = machine.find(name);
    if (it == machine.end()) return std::nullopt;
    return it->second;
  };
  std::vector<Provider> out;
  for (const char* spec : {
           "Microsoft-Windows-Kernel-Process:0xff:1:0x10",
           "Microsoft-Windows-DNS-Client:0xff:3006:0xffffffffffffffff",
           "Microsoft-Windows-Kernel-Network:0xff:12,28:0x30",
           "Microsoft-Windows-PowerShell:0xff:4104:0xffffffffffffffff",
           "PowerShellCore:0xff:4104:0xffffffffffffffff",
       }) {
    auto p = ParseProviderSpec(spec, resolve);
    if (!p) {
      ADD_FAILURE() << spec << ": " << p.error().message();
      continue;
    }
    p->outTypeFixes = fixtures::AgentFixes(p->guid);
    out.push_back(std::move(*p));
  }
  return out;
}

// What a replay gave.
struct Replayed {
  EtlCounts counts;
  std::vector<Record> records;
  std::vector<std::string> errors;
};

Replayed Replay(const std::string& path, const std::vector<Provider>& enabled,
                std::size_t stopAfter = SIZE_MAX) {
  Replayed out;
  out.counts = ReplayEtlFile(
      path, enabled, {},
      [&](Record r) {
        out.records.push_back(std::move(r));
        return out.records.size() < stopAfter;
      },
      [&](base::Error e) { out.errors.push_back(e.message()); });
  return out;
}

// "2010-10-29T19:08:00.7281303Z": a time to its full 100 ns.
std::string TimeText(const std::optional<base::Time>& t) {
  if (!t) return "(unset)";
  const base::CivilTime c = base::ToCivil(*t);
  char s[64];
  std::snprintf(s, sizeof s, "%04lld-%02d-%02dT%02d:%02d:%02d.%07uZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute, c.second, t->nanos / 100);
  return s;
}

// The four process starts of Process.etl, as the agent's session gets them:
// times from the log header's clock (see EtlReaderTest.ProcessStarts for
// the arithmetic), properties by the built-in template of version 0.
TEST(ReplayEtlFile, ProcessStarts) {
  const std::vector<etl_testing::ProcessStart>& want =
      etl_testing::ProcessEtlStarts();
  const Replayed r = Replay(TestData("Process.etl"), AgentProviders());
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.counts.events, 10343u);
  ASSERT_EQ(r.records.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 1));
    const Record& rec = r.records[i];
    EXPECT_EQ(rec.provider, "Microsoft-Windows-Kernel-Process");
    EXPECT_EQ(rec.id, 1);
    EXPECT_EQ(rec.pid, want[i].headerPid);
    EXPECT_EQ(TimeText(rec.created), want[i].time);
    EXPECT_EQ(rec.eventData, want[i].props);
    EXPECT_FALSE(rec.userData);
  }
}

// Logs of which the agent's session gets nothing are still read to the end.
TEST(ReplayEtlFile, LogsWithNothingForTheAgent) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"KernelNetwork.etl", 8923},  // no connection attempts (12, 28)
      {"powershell.etl", 112},      // no script blocks (4104)
  };
  for (const auto& [name, events] : cases) {
    const Replayed r = Replay(TestData(name), AgentProviders());
    EXPECT_TRUE(r.errors.empty()) << name << ": " << r.errors.front();
    EXPECT_EQ(r.counts.events, events) << name;
    EXPECT_TRUE(r.records.empty()) << name << ": " << r.records.size();
  }
}

// The session's level, keywords and event IDs, applied to the real events
// of Process.etl (all at level 4; starts and ends (1, 2) carry keyword 0x10,
// thread events (3, 4) 0x20, each with the channel bit 0x8000000000000000).
TEST(ReplayEtlFile, SessionRulesOnRealEvents) {
  struct Case {
    std::string name;
    std::uint8_t level;
    std::vector<std::uint16_t> ids;
    std::uint64_t any, all;
    std::map<int, int> want;  // records by event ID
  };
  const std::vector<Case> cases = {
      {"process keyword", 255, {}, 0x10, 0, {{1, 4}, {2, 4}}},
      {"thread keyword", 255, {}, 0x20, 0, {{3, 287}, {4, 264}}},
      {"both, with the channel bit required",
       255,
       {},
       0x30,
       0x8000000000000000,
       {{1, 4}, {2, 4}, {3, 287}, {4, 264}}},
      {"match-all bit no event holds", 255, {}, 0x30, 0x40, {}},
      {"level below the events'", 3, {}, kAll, 0, {}},
      {"level of the events", 4, {2, 3}, 0x30, 0, {{2, 4}, {3, 287}}},
      {"every keyword, one ID", 255, {1}, kAll, 0, {{1, 4}}},
      {"no keyword", 255, {}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Provider p;
    p.name = known_provider::kKernelProcess;
    p.guid = known_provider::kKernelProcessGuid;
    p.level = c.level;
    p.eventIDs = c.ids;
    p.matchAny = c.any;
    p.matchAll = c.all;
    const Replayed r = Replay(TestData("Process.etl"), {p});
    EXPECT_TRUE(r.errors.empty()) << c.name << ": " << r.errors.front();
    std::map<int, int> got;
    for (const Record& rec : r.records) {
      ++got[rec.id];
      // Only the starts have a built-in template.
      if (rec.id != 1) {
        EXPECT_TRUE(!rec.eventData || rec.eventData->empty()) << c.name;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A provider that is not enabled gives nothing.
  Provider dns;
  dns.name = known_provider::kDnsClient;
  dns.guid = known_provider::kDnsClientGuid;
  dns.matchAny = kAll;
  EXPECT_TRUE(Replay(TestData("Process.etl"), {dns}).records.empty());
}

// An event of each kind the agent decodes, in a log written here: each
// comes out with its properties formatted by its built-in template, the
// network events with bytes past what the template names (a pointer-sized
// connid), a 32-bit writer's event too.
TEST(ReplayEtlFile, EveryKindOfEvent) {
  using namespace known_provider;
  auto guid = [](const Guid& g) {
    return EtlGuid{g.data1, g.data2, g.data3, g.data4};
  };
  struct Case {
    fixtures::EventFixture ev;
    Guid provider;
    EtlDescriptor descriptor;
    std::string name;
    std::uint8_t headerType = etl::header_type::kEventHeader64;
    Bytes extra = {};
  };
  const std::vector<Case> cases = {
      {fixtures::ProcessStart(3),
       kKernelProcessGuid,
       {1, 3, 16, 4, 1, 1, 0x8000000000000010},
       kKernelProcess},
      {fixtures::ProcessStart(2),
       kKernelProcessGuid,
       {1, 2, 16, 4, 1, 1, 0x8000000000000010},
       kKernelProcess,
       etl::header_type::kEventHeader32},
      {fixtures::DnsQuery(),
       kDnsClientGuid,
       {3006, 0, 16, 4, 0, 0, 0},
       kDnsClient},
      {fixtures::TcpConnect(false),
       kKernelNetworkGuid,
       {12, 0, 16, 4, 12, 12, 0x8000000000000010},
       kKernelNetwork,
       etl::header_type::kEventHeader64,
       {0, 0, 0, 0}},
      {fixtures::TcpConnect(true),
       kKernelNetworkGuid,
       {28, 0, 16, 4, 12, 28, 0x8000000000000020},
       kKernelNetwork,
       etl::header_type::kEventHeader64,
       {0, 0, 0, 0}},
      {fixtures::ScriptBlock(fixtures::kPowerShell, true),
       kPowerShellGuid,
       {4104, 1, 16, 5, 15, 2, 0},
       kPowerShell},
      {fixtures::ScriptBlock(fixtures::kPowerShellCore, true),
       kPowerShellCoreGuid,
       {4104, 1, 16, 5, 15, 2, 0},
       kPowerShellCore},
  };
  EtlWriter w(4096);
  std::int64_t t = 5'000'000'000;
  for (const Case& c : cases) {
    EventSpec e;
    e.provider = guid(c.provider);
    e.descriptor = c.descriptor;
    e.headerType = c.headerType;
    e.timestamp = t += 10'000'000;  // a second apart
    e.userData = c.ev.data;
    e.userData.insert(e.userData.end(), c.extra.begin(), c.extra.end());
    w.Event(e);
  }
  // Of an unknown provider, and a Kernel-Network event the session does
  // not ask for (TCPv4 receive).
  EventSpec other;
  other.provider = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  w.Event(other);
  EventSpec receive;
  receive.provider = guid(kKernelNetworkGuid);
  receive.descriptor = {11, 0, 16, 4, 11, 11, 0x8000000000000010};
  w.Event(receive);

  TempDir dir;
  const Replayed r =
      Replay(dir.Write("kinds.etl", std::move(w).Take()), AgentProviders());
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.counts.events, cases.size() + 2);
  ASSERT_EQ(r.records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Record& rec = r.records[i];
    EXPECT_EQ(rec.provider, c.name) << c.ev.name;
    EXPECT_EQ(rec.id, c.descriptor.id) << c.ev.name;
    EXPECT_EQ(rec.pid, 4242u) << c.ev.name;
    // The log's clock runs at 10 MHz from 2024-03-01T12:00:00Z.
    EXPECT_EQ(TimeText(rec.created),
              "2024-03-01T12:00:0" + std::to_string(i + 1) + ".0000000Z")
        << c.ev.name;
    EXPECT_EQ(rec.eventData, c.ev.want) << c.ev.name;
  }
}

// A log that cannot be read to its end: what came before the damage is
// delivered, then the reason ends the replay as one error naming the file.
TEST(ReplayEtlFile, BadLogs) {
  const Bytes process = etl_fixtures::ReadAll(TestData("Process.etl"));
  auto cut = [&](std::size_t n) {
    return Bytes(process.begin(), process.begin() + n);
  };
  Bytes compressed = process;
  compressed[8192 + 0x34] |= etl::kBufferFlagCompressed;
  struct Case {
    std::string name;
    Bytes bytes;
    std::size_t records;
    std::string error;  // after "etl PATH: "
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, "the file is empty"},
      {"cut in the last buffer", cut(process.size() - 1), 4,
       "the file is cut: it ends inside buffer 182 (at byte 1482752), after "
       "8191 of its 8192 bytes"},
      {"cut in the second buffer", cut(10000), 0,
       "the file is cut: it ends inside buffer 2 (at byte 8192), after 1808 "
       "of its 8192 bytes"},
      {"compressed buffer", compressed, 0, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.Write("bad.etl", c.bytes);
    const Replayed r = Replay(path, AgentProviders());
    EXPECT_EQ(r.records.size(), c.records) << c.name;
    ASSERT_EQ(r.errors.size(), 1u) << c.name;
    const std::string prefix = "etl " + path + ": ";
    EXPECT_TRUE(r.errors[0].starts_with(prefix))
        << c.name << ": " << r.errors[0];
    if (!c.error.empty()) {
      EXPECT_EQ(r.errors[0], prefix + c.error) << c.name;
    } else {
      EXPECT_NE(r.errors[0].find("compress"), std::string::npos)
          << c.name << ": " << r.errors[0];
    }
  }
  const Replayed missing = Replay(dir.Path("missing.etl"), AgentProviders());
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_TRUE(
      missing.errors[0].starts_with("open " + dir.Path("missing.etl") + ": "))
      << missing.errors[0];
}

// Delivery that ends (the consumer stopped) ends the replay, as does a stop
// request.
TEST(ReplayEtlFile, EndsWhenDeliveryEnds) {
  const Replayed two = Replay(TestData("Process.etl"), AgentProviders(), 2);
  EXPECT_EQ(two.records.size(), 2u);
  EXPECT_LT(two.counts.events, 10343u);

  std::stop_source stop;
  stop.request_stop();
  int delivered = 0;
  const EtlCounts counts = ReplayEtlFile(
      TestData("Process.etl"), AgentProviders(), stop.get_token(),
      [&](Record) { return ++delivered, true; }, [](base::Error) {});
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(counts.events, 0u);
}

TEST(IsEtlFile, TellsTraceLogsFromTheRest) {
  TempDir dir;
  const Bytes process = etl_fixtures::ReadAll(TestData("Process.etl"));
  const std::string json =
      "{\"provider\":\"Microsoft-Windows-DNS-Client\",\"id\":3006}\n";
  const std::vector<std::pair<std::string, bool>> cases = {
      {TestData("Process.etl"), true},
      {TestData("powershell.etl"), true},
      {dir.Write("cut.etl", Bytes(process.begin(), process.begin() + 100)),
       true},  // what follows its start is the reader's business
      {dir.Write("trace.jsonl", Bytes(json.begin(), json.end())), false},
      {dir.Write("empty", {}), false},
      {dir.Write("short.etl", Bytes(process.begin(), process.begin() + 40)),
       false},
      {dir.Path("missing"), false},
      {TestData(""), false},  // a directory
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(IsEtlFile(path), want) << path;
  }
}

}  // namespace
}  // namespace sorix::etw
