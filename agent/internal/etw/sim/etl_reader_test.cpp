#include "agent/internal/etw/sim/etl_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/time.h"
#include "agent/internal/etw/format.h"
#include "agent/internal/etw/format_fixtures.h"
#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/etw/sim/etl_fixtures.h"
#include "agent/internal/etw/sim/etl_reader_testing.h"
#include "agent/internal/etw/sim/templates.h"
#include "agent/internal/sys/file.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

namespace fs = std::filesystem;
using etl_fixtures::EtlWriter;
using etl_fixtures::EventSpec;
using etl_fixtures::LogSpec;
using etl_fixtures::PutLe;
using etl_fixtures::ReadAll;
using etl_fixtures::TempDir;
using etl_fixtures::TestData;
using Bytes = std::vector<std::uint8_t>;

using etl_testing::CountByIdAndVersion;
using etl_testing::FiletimeText;
using etl_testing::Keep;
using etl_testing::Log;
using etl_testing::ProcessEtlStarts;
using etl_testing::ProcessStart;
using etl_testing::ReadAll;
using etl_testing::ReadLog;
using etl_testing::Seen;
using etl_testing::TextOf;

// ---- Process.etl -----------------------------------------------------------

const EtlGuid kKernelProcessGuid{
    0x22FB2CD6,
    0x0E7B,
    0x422B,
    {0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16}};
const EtlGuid kKernelNetworkGuid{
    0x7DD42A49,
    0x5329,
    0x4832,
    {0x8D, 0xFD, 0x43, 0xD9, 0x79, 0x15, 0x3A, 0x88}};
const EtlGuid kPowerShellGuid{0xA0C1853B,
                              0x5C40,
                              0x4B15,
                              {0x87, 0x66, 0x3C, 0xF1, 0xC5, 0x8F, 0x98, 0x5A}};

TEST(EtlReaderTest, ProcessLogHeader) {
  auto r = EtlReader::Open(TestData("Process.etl"));
  ASSERT_TRUE(r) << r.error().message();
  const EtlLogHeader& h = r->header();
  EXPECT_EQ(h.bufferSize, 8192u);
  EXPECT_EQ(h.version, 0x05010106u);  // Windows 6.1 (7 / 2008 R2)
  EXPECT_EQ(h.providerVersion, 7600u);
  EXPECT_EQ(h.processors, 2u);
  EXPECT_EQ(h.pointerSize, 8u);
  EXPECT_EQ(h.clockType, etl::clock_type::kQpc);
  EXPECT_EQ(h.perfFreq, 2109960);
  EXPECT_EQ(h.startTimestamp, 178048845225);
  EXPECT_EQ(FiletimeText(static_cast<std::uint64_t>(h.startTime)),
            "2010-10-29T19:07:49.6596362Z");
  EXPECT_EQ(FiletimeText(static_cast<std::uint64_t>(h.endTime)),
            "2010-10-29T19:10:20.1732335Z");
  EXPECT_EQ(h.buffersWritten, 182u);
  EXPECT_EQ(h.eventsLost, 0u);
}

TEST(EtlReaderTest, ProcessEveryEvent) {
  const Log log = ReadLog(TestData("Process.etl"));
  EXPECT_EQ(log.events.size(), 10343u);
  EXPECT_EQ(log.counts.events, 10343u);
  EXPECT_EQ(log.counts.buffers, 182u);
  // The log header's own record is the only other one.
  EXPECT_EQ(log.counts.skipped,
            (std::map<std::uint8_t, std::uint64_t>{{0x02, 1}}));
  const std::map<std::pair<int, int>, int> want = {
      {{8, 0}, 5088}, {{6, 0}, 1153}, {{5, 0}, 1115}, {{9, 0}, 838},
      {{7, 0}, 810},  {{10, 0}, 780}, {{3, 1}, 287},  {{4, 1}, 264},
      {{1, 0}, 4},    {{2, 1}, 4}};
  EXPECT_EQ(CountByIdAndVersion(log), want);
  for (const auto& e : log.events) {
    ASSERT_EQ(e.provider, kKernelProcessGuid);
    ASSERT_EQ(e.pointerSize, 8);
    ASSERT_TRUE(e.extended.empty());
  }
  EXPECT_EQ(GuidText(log.events[0].provider),
            "{22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}");
  // In file order, times never run back by more than a buffer's worth
  // across processors, and all lie within the recording.
  for (const auto& e : log.events) {
    ASSERT_GE(FiletimeText(e.filetime), "2010-10-29T19:07:49");
    ASSERT_LE(FiletimeText(e.filetime), "2010-10-29T19:10:21");
  }
}

// The four process starts (event 1, version 0), formatted with the
// manifest's template of that version, and their times.
//
// Checked by hand against the log header (see ProcessLogHeader):
// StartTime is 2010-10-29T19:07:49.6596362Z at QPC 178,048,845,225 (the
// log header record's timestamp), PerfFreq 2,109,960 Hz. The first start's
// QPC is 178,072,199,305: 23,354,080 ticks later, which is 11 s and 144,520
// ticks; 144,520 x 10^7 / 2,109,960 = 684,941.9, so 110,684,941 FILETIME
// units (100 ns) after StartTime: 19:07:49.6596362 + 11.0684941 s =
// 19:08:00.7281303. The others the same way: 178,253,836,517 is 204,991,292
// ticks = 97 s + 327,172 ticks = 97.1541128 s later, 19:09:26.8137490;
// 178,264,807,674 is 215,962,449 ticks = 102 s + 749,529 ticks =
// 102.3538119 s later, 19:09:32.0134481; 178,265,822,490 is 216,977,265
// ticks = 102 s + 1,764,345 ticks = 102.8347764 s later, 19:09:32.4944126.
// Each lies a few milliseconds before the new process's own CreateTime,
// which the kernel takes from the system time.
TEST(EtlReaderTest, ProcessStarts) {
  const EventSchema* start0 =
      FindBuiltInTemplate(known_provider::kKernelProcessGuid, 1, 0);
  ASSERT_NE(start0, nullptr);
  const Formatter format(*start0);

  const std::vector<ProcessStart>& want = ProcessEtlStarts();

  const Log log = ReadLog(TestData("Process.etl"));
  std::vector<const Seen*> starts;
  for (const auto& e : log.events) {
    if (e.descriptor.id == 1) starts.push_back(&e);
  }
  ASSERT_EQ(starts.size(), want.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 1));
    const Seen& e = *starts[i];
    EXPECT_EQ(e.descriptor.version, 0);
    EXPECT_EQ(e.processId, want[i].headerPid);
    EXPECT_EQ(e.timestamp, want[i].timestamp);
    EXPECT_EQ(FiletimeText(e.filetime), want[i].time);
    const Formatted f = format.Format(e.userData, e.pointerSize);
    EXPECT_FALSE(f.error) << f.error->message();
    EXPECT_EQ(f.properties, want[i].props);
  }
  // The first start's FILETIME itself, as the comment above works it out.
  EXPECT_EQ(starts[0]->filetime, 129328528807281303u);
}

// ---- KernelNetwork.etl -----------------------------------------------------

// Kernel-Network's IPv6 events: TCP 26 to 34, UDP 58 to 65.
bool IsIPv6Event(std::uint16_t id) {
  return (id >= 26 && id <= 34) || (id >= 58 && id <= 65);
}

// The layout every Kernel-Network event starts with, as the connection
// attempts (12 and 28) name it: the first six fields of their built-in
// templates, with the fixes the agent gives them.
const Formatter& NetworkPrefix(bool v6) {
  auto make = [](std::uint16_t id) {
    const EventSchema* s =
        FindBuiltInTemplate(known_provider::kKernelNetworkGuid, id, 0);
    EventSchema prefix = s != nullptr ? *s : EventSchema{};
    prefix.properties.resize(6);
    prefix.topLevelCount = 6;
    ApplyOutTypeFixes(fixtures::KernelNetworkFixes(), prefix);
    return Formatter(std::move(prefix));
  };
  static const Formatter v4 = make(12);
  static const Formatter v6f = make(28);
  return v6 ? v6f : v4;
}

std::uint32_t Le32At(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                    static_cast<std::uint32_t>(b[at + 3])
                                        << 24);
}

// The 16 bytes an IPv6 text names, read without the formatter's code:
// groups of hex digits, with "::" for the zero groups left out.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(const std::string& s) {
  std::vector<int> head, tail;
  std::vector<int>* cur = &head;
  bool gap = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "::") == 0) {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      i += 2;
      continue;
    }
    if (s[i] == ':') {
      ++i;
      continue;
    }
    std::size_t j = i;
    int v = 0;
    while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) {
      v = v * 16 + std::stoi(std::string(1, s[j]), nullptr, 16);
      ++j;
    }
    if (j == i || j - i > 4) return std::nullopt;
    cur->push_back(v);
    i = j;
  }
  if (head.size() + tail.size() > 8 || (!gap && head.size() != 8)) {
    return std::nullopt;
  }
  std::vector<int> groups = head;
  groups.resize(8 - tail.size(), 0);
  groups.insert(groups.end(), tail.begin(), tail.end());
  std::array<std::uint8_t, 16> out{};
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(groups[g]);
  }
  return out;
}

TEST(EtlReaderTest, KernelNetworkEveryEvent) {
  const Log log = ReadLog(TestData("KernelNetwork.etl"));
  EXPECT_EQ(log.events.size(), 8923u);
  EXPECT_EQ(log.counts.buffers, 129u);
  EXPECT_EQ(log.counts.skipped,
            (std::map<std::uint8_t, std::uint64_t>{{0x02, 1}}));
  const std::map<std::pair<int, int>, int> want = {
      {{11, 0}, 7968}, {{10, 0}, 575}, {{43, 0}, 149}, {{27, 0}, 134},
      {{59, 0}, 61},   {{26, 0}, 26},  {{42, 0}, 8},   {{29, 0}, 2}};
  EXPECT_EQ(CountByIdAndVersion(log), want);
  for (const auto& e : log.events) {
    ASSERT_EQ(e.provider, kKernelNetworkGuid);
  }
}

// Every event formatted with the shared layout's template; each property
// checked against the bytes read here independently: addresses and ports
// come in network byte order and must read in host order.
TEST(EtlReaderTest, KernelNetworkAddressesAndPorts) {
  const Log log = ReadLog(TestData("KernelNetwork.etl"));
  ASSERT_EQ(log.events.size(), 8923u);
  std::vector<PropertyMap> formatted;
  for (std::size_t n = 0; n < log.events.size(); ++n) {
    const Seen& e = log.events[n];
    SCOPED_TRACE("event " + std::to_string(n + 1) + ", ID " +
                 std::to_string(e.descriptor.id));
    const bool v6 = IsIPv6Event(e.descriptor.id);
    const std::size_t addr = v6 ? 16 : 4;
    const Bytes& d = e.userData;
    // The template names less than each event holds (the rest: more
    // fields and a pointer-sized connid); the rest is ignored.
    ASSERT_GT(d.size(), 8 + 2 * addr + 4);
    const Formatted f = NetworkPrefix(v6).Format(d, e.pointerSize);
    ASSERT_FALSE(f.error) << f.error->message();
    const PropertyMap& p = f.properties;
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(TextOf(p, "PID"), std::to_string(Le32At(d, 0)));
    EXPECT_EQ(TextOf(p, "size"), std::to_string(Le32At(d, 4)));
    for (int k = 0; k < 2; ++k) {
      const std::size_t at = 8 + k * addr;
      const std::string text = TextOf(p, k == 0 ? "daddr" : "saddr");
      if (v6) {
        const auto back = ParseIPv6(text);
        ASSERT_TRUE(back) << text;
        EXPECT_TRUE(std::equal(back->begin(), back->end(), d.begin() + at))
            << text;
      } else {
        EXPECT_EQ(text, std::to_string(d[at]) + "." +
                            std::to_string(d[at + 1]) + "." +
                            std::to_string(d[at + 2]) + "." +
                            std::to_string(d[at + 3]));
      }
    }
    const std::size_t ports = 8 + 2 * addr;
    EXPECT_EQ(TextOf(p, "dport"), std::to_string(d[ports] << 8 | d[ports + 1]));
    EXPECT_EQ(TextOf(p, "sport"),
              std::to_string(d[ports + 2] << 8 | d[ports + 3]));
    formatted.push_back(p);
  }

  // A few events in full. The third: TCPv6 send (26), the example of the
  // trace's notes; the fourth: TCPv4 receive (11) from 157.56.244.38:443,
  // the port arriving as the bytes 01 BB.
  const std::pair<std::size_t, PropertyMap> want[] = {
      {3,
       {{"PID", "2432"},
        {"size", "37"},
        {"daddr", "2001:4898:0:fff:0:5efe:af6:60d"},
        {"saddr", "2001:4898:0:fff:0:5efe:a79:6a76"},
        {"dport", "24485"},
        {"sport", "3389"}}},
      {4,
       {{"PID", "2716"},
        {"size", "4101"},
        {"daddr", "157.56.244.38"},
        {"saddr", "10.121.106.118"},
        {"dport", "443"},
        {"sport", "61740"}}},
      {63,  // UDPv4 receive (43): LLMNR
       {{"PID", "1008"},
        {"size", "30"},
        {"daddr", "224.0.0.252"},
        {"saddr", "10.121.106.186"},
        {"dport", "5355"},
        {"sport", "59880"}}},
      {64,  // UDPv6 receive (59): LLMNR
       {{"PID", "1008"},
        {"size", "30"},
        {"daddr", "ff02::1:3"},
        {"saddr", "fe80::d2d:5c45:da2f:47a7"},
        {"dport", "5355"},
        {"sport", "58909"}}},
  };
  for (const auto& [n, props] : want) {
    EXPECT_EQ(formatted[n - 1], props) << "event " << n;
  }
  EXPECT_EQ(log.events[2].descriptor.id, 26);
  EXPECT_EQ(log.events[3].descriptor.id, 11);
  EXPECT_EQ(log.events[3].userData[16], 0x01);
  EXPECT_EQ(log.events[3].userData[17], 0xBB);
  // The header process ID is 0 here: the PID property names the process.
  EXPECT_EQ(log.events[3].processId, 0u);
}

// ---- powershell.etl --------------------------------------------------------

TEST(EtlReaderTest, PowerShellEveryEvent) {
  const Log log = ReadLog(TestData("powershell.etl"));
  EXPECT_EQ(log.header.providerVersion, 22623u);
  EXPECT_EQ(log.header.processors, 32u);
  EXPECT_EQ(log.header.perfFreq, 10000000);
  EXPECT_EQ(log.events.size(), 112u);
  EXPECT_EQ(log.counts.buffers, 26u);
  EXPECT_EQ(log.counts.skipped,
            (std::map<std::uint8_t, std::uint64_t>{{0x02, 2}}));
  const std::map<std::pair<int, int>, int> want = {
      {{7937, 1}, 101}, {{7939, 1}, 6},  {{7938, 1}, 1}, {{7942, 1}, 1},
      {{40961, 1}, 1},  {{40962, 1}, 1}, {{53504, 1}, 1}};
  EXPECT_EQ(CountByIdAndVersion(log), want);
  for (const auto& e : log.events) {
    ASSERT_EQ(e.provider, kPowerShellGuid);
  }
  // The first event: its buffer carries the processor index flag and the
  // 16-bit index 6. QPC at 10 MHz: 36,766 ticks after the log header's
  // 2023-03-29T15:12:38.0175449Z.
  const Seen& first = log.events[0];
  EXPECT_EQ(first.descriptor.id, 7937);
  EXPECT_EQ(first.processId, 17480u);
  EXPECT_EQ(first.threadId, 18944u);
  EXPECT_EQ(first.processor, 6);
  EXPECT_EQ(FiletimeText(static_cast<std::uint64_t>(log.header.startTime)),
            "2023-03-29T15:12:38.0175449Z");
  EXPECT_EQ(FiletimeText(first.filetime), "2023-03-29T15:12:38.0212215Z");
}

// ---- telling a trace log from a JSON-lines trace ----------------------------

TEST(EtlReaderTest, IsEtl) {
  struct Case {
    std::string name;
    Bytes head;
    bool want;
  };
  auto first = [](const std::string& path, std::size_t n) {
    Bytes b = ReadAll(path);
    b.resize(std::min(b.size(), n));
    return b;
  };
  const std::string json =
      "{\"provider\":\"Microsoft-Windows-DNS-Client\","
      "\"id\":3006,\"pid\":1880,\"time\":\"2025-03-14T09:"
      "26:54.0113208Z\",\"event_data\":{}}\n";
  const Case cases[] = {
      {"Process", first(TestData("Process.etl"), etl::kSniffSize), true},
      {"KernelNetwork", first(TestData("KernelNetwork.etl"), 4096), true},
      {"PowerShell", first(TestData("powershell.etl"), etl::kSniffSize), true},
      {"Synthetic", std::move(EtlWriter()).Take(), true},
      {"TooShort", first(TestData("Process.etl"), etl::kSniffSize - 1), false},
      {"Empty", {}, false},
      {"JsonLine", Bytes(json.begin(), json.end()), false},
      {"SampleTrace",
       first((fs::path(__FILE__).parent_path() /
              "../../../../examples/sample-trace.jsonl")
                 .string(),
             etl::kSniffSize),
       false},
      {"Zeros", Bytes(4096, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEtl(c.head), c.want) << c.name;
  }
  EXPECT_EQ(cases[7].head.size(), etl::kSniffSize) << "sample trace not found";
}

}  // namespace
}  // namespace sorix::etw
