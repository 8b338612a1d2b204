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
#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/etw/sim/etl_fixtures.h"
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

// "2010-10-29T19:08:00.7281303Z": a FILETIME to its full 100 ns.
std::string FiletimeText(std::uint64_t ft) {
  const base::Time t = base::FromFiletime(ft);
  const base::CivilTime c = base::ToCivil(t);
  char s[64];
  std::snprintf(s, sizeof s, "%04lld-%02d-%02dT%02d:%02d:%02d.%07uZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute, c.second, t.nanos / 100);
  return s;
}

// What tests keep of an event after the reader has moved on.
struct Seen {
  EtlGuid provider;
  EtlDescriptor descriptor;
  std::uint16_t flags;
  std::uint32_t processId;
  std::uint32_t threadId;
  std::int64_t timestamp;
  std::uint64_t filetime;
  std::uint16_t processor;
  int pointerSize;
  std::vector<std::pair<std::uint16_t, Bytes>> extended;
  Bytes userData;
};

Seen Keep(const EtlEvent& e) {
  Seen s{e.provider,
         e.descriptor,
         e.flags,
         e.processId,
         e.threadId,
         e.timestamp,
         e.filetime,
         e.processor,
         e.pointerSize,
         {},
         Bytes(e.userData.begin(), e.userData.end())};
  for (const auto& x : e.extendedData) {
    s.extended.emplace_back(x.type, Bytes(x.data.begin(), x.data.end()));
  }
  return s;
}

struct Log {
  EtlLogHeader header;
  EtlCounts counts;
  std::vector<Seen> events;
};

// The text of property `name`, or "(none)" when `p` holds no such text.
std::string TextOf(const PropertyMap& p, std::string_view name) {
  const Value* v = p.get(name);
  const auto* text = v != nullptr ? std::get_if<std::string>(v) : nullptr;
  return text != nullptr ? *text : "(none)";
}

// Every event the reader gives, or the test fails.
Log ReadAll(base::Result<EtlReader> r) {
  Log log;
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return log;
  }
  log.header = r->header();
  while (true) {
    auto ev = r->Next();
    if (!ev) {
      ADD_FAILURE() << ev.error().message();
      break;
    }
    if (*ev == nullptr) break;
    log.events.push_back(Keep(**ev));
  }
  log.counts = r->counts();
  return log;
}

// Every event of the log at `path`, or the test fails.
Log ReadLog(const std::string& path) { return ReadAll(EtlReader::Open(path)); }

std::map<std::pair<int, int>, int> CountByIdAndVersion(const Log& log) {
  std::map<std::pair<int, int>, int> m;
  for (const auto& e : log.events) {
    ++m[{e.descriptor.id, e.descriptor.version}];
  }
  return m;
}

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

  struct Want {
    std::uint32_t headerPid;
    std::int64_t timestamp;
    std::string time;
    PropertyMap props;
  };
  const Want want[] = {
      {3324,
       178072199305,
       "2010-10-29T19:08:00.7281303Z",
       {{"ProcessID", "5864"},
        {"CreateTime", "2010-10-29T19:08:00.7357072Z"},
        {"ParentProcessID", "3324"},
        {"SessionID", "1"},
        {"ImageName",
         "\\Device\\HarddiskVolume2\\Program Files (x86)\\Microsoft Visual "
         "Studio 10.0\\Common7\\IDE\\devenv.exe"}}},
      {3324,
       178253836517,
       "2010-10-29T19:09:26.8137490Z",
       {{"ProcessID", "2880"},
        {"CreateTime", "2010-10-29T19:09:26.8208915Z"},
        {"ParentProcessID", "3324"},
        {"SessionID", "1"},
        {"ImageName",
         "\\Device\\HarddiskVolume2\\Program Files (x86)\\Microsoft "
         "Office\\Office14\\OUTLOOK.EXE"}}},
      {4240,
       178264807674,
       "2010-10-29T19:09:32.0134481Z",
       {{"ProcessID", "700"},
        {"CreateTime", "2010-10-29T19:09:32.0157248Z"},
        {"ParentProcessID", "4240"},
        {"SessionID", "1"},
        {"ImageName",
         "\\Device\\HarddiskVolume2\\Windows\\SysWOW64\\SearchProtocolHost."
         "exe"}}},
      {4240,
       178265822490,
       "2010-10-29T19:09:32.4944126Z",
       {{"ProcessID", "6644"},
        {"CreateTime", "2010-10-29T19:09:32.4993279Z"},
        {"ParentProcessID", "4240"},
        {"SessionID", "0"},
        {"ImageName",
         "\\Device\\HarddiskVolume2\\Windows\\System32\\SearchFilterHost."
         "exe"}}},
  };

  const Log log = ReadLog(TestData("Process.etl"));
  std::vector<const Seen*> starts;
  for (const auto& e : log.events) {
    if (e.descriptor.id == 1) starts.push_back(&e);
  }
  ASSERT_EQ(starts.size(), std::size(want));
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
// templates.
const Formatter& NetworkPrefix(bool v6) {
  auto make = [](std::uint16_t id) {
    const EventSchema* s =
        FindBuiltInTemplate(known_provider::kKernelNetworkGuid, id, 0);
    EventSchema prefix = s != nullptr ? *s : EventSchema{};
    prefix.properties.resize(6);
    prefix.topLevelCount = 6;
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

// ---- bad input -------------------------------------------------------------

struct Patch {
  std::size_t at;
  std::uint64_t value;
  int bytes;
};

Bytes Patched(Bytes b, std::initializer_list<Patch> patches) {
  for (const auto& p : patches) PutLe(b, p.at, p.value, p.bytes);
  return b;
}

Bytes Cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

TEST(EtlReaderTest, BadInput) {
  const Bytes process = ReadAll(TestData("Process.etl"));
  ASSERT_EQ(process.size(), 1490944u);
  // Buffers of Process.etl are 8192 bytes; buffer 2 starts at 8192 and its
  // first record at byte 72 of it; its data ends at 8128.
  constexpr std::size_t kB2 = 8192;
  constexpr std::size_t kB3 = 2 * 8192;
  const std::string sample =
      "{\"provider\":\"Microsoft-Windows-Kernel-Process\",\"id\":1,\"pid\":"
      "2988,\"time\":\"2025-03-14T09:26:53.5897932Z\",\"event_data\":{"
      "\"ProcessID\":\"4312\"}}\n"
      "{\"provider\":\"Microsoft-Windows-DNS-Client\",\"id\":3006,\"pid\":"
      "1880}\n";

  auto synthetic = [](LogSpec log, std::vector<EventSpec> events = {}) {
    EtlWriter w(1024, log);
    for (const auto& e : events) w.Event(e);
    return std::move(w).Take();
  };
  EventSpec noRoomForItem;
  noRoomForItem.flags = header_flag::kExtendedInfo;
  noRoomForItem.userData = {1, 2, 3, 4};
  EventSpec itemTooLong;
  itemTooLong.extended = {{2, Bytes(12, 0xAB)}};
  // The log header record of the writer is 312 bytes; the first event
  // follows it at byte 72 + 312 = 384 of the first buffer.
  Bytes itemTooLongLog = synthetic({}, {itemTooLong});
  PutLe(itemTooLongLog, 384 + 80 + 6, 200, 2);  // the item's DataSize

  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"Empty", {}, "the file is empty"},
      {"JsonLines", Bytes(sample.begin(), sample.end()),
       "not an ETW trace log (.etl): it does not start with a trace buffer "
       "holding a log header"},
      {"ShortText", Bytes{'h', 'i', '\n'},
       "not an ETW trace log (.etl): it does not start with a trace buffer "
       "holding a log header"},
      {"CutInFirstBuffer", Cut(process, 1000),
       "the file is cut: it ends inside buffer 1 (at byte 0), after 1000 of "
       "its 8192 bytes"},
      {"CutInBuffer", Cut(process, 10000),
       "the file is cut: it ends inside buffer 2 (at byte 8192), after 1808 "
       "of its 8192 bytes"},
      {"CutInBufferHeader", Cut(process, kB2 + 40),
       "the file is cut: it ends inside the header of buffer 2 (at byte "
       "8192), after 40 of its 72 bytes"},
      {"CutInLastBuffer", Cut(process, process.size() - 1),
       "the file is cut: it ends inside buffer 182 (at byte 1482752), after "
       "8191 of its 8192 bytes"},
      {"BufferSizePastFileEnd",
       Patched(process, {{process.size() - 8192, 16384, 4}}),
       "the file is cut: it ends inside buffer 182 (at byte 1482752), after "
       "8192 of its 16384 bytes"},
      {"BufferOffsetsPastEnd",
       Patched(process,
               {{kB3 + 4, 9000, 4}, {kB3 + 8, 9000, 4}, {kB3 + 0x30, 8193, 4}}),
       "buffer 3 (at byte 16384): its data offsets (9000, 9000 and 8193) all "
       "point past its end at 8192"},
      {"BufferDataEndsInHeader",
       Patched(process,
               {{kB3 + 4, 16, 4}, {kB3 + 8, 9000, 4}, {kB3 + 0x30, 0, 4}}),
       "buffer 3 (at byte 16384): its data ends at byte 16, inside its "
       "72-byte header"},
      {"BufferSmallerThanHeader", Patched(process, {{kB2, 64, 4}}),
       "buffer 2 (at byte 8192): its size, 64 bytes, is less than its "
       "72-byte header"},
      {"BufferHuge", Patched(process, {{kB2, 0x10000000, 4}}),
       "buffer 2 (at byte 8192): its size, 268435456 bytes, is over the "
       "67108864 bytes this reader takes"},
      {"BufferCompressed", Patched(process, {{kB2 + 0x34, 0x40, 2}}),
       "buffer 2 (at byte 8192): it is compressed (buffer flag 0x40), which "
       "this reader does not read"},
      {"RecordSizeZero", Patched(process, {{kB2 + 72, 0, 2}}),
       "buffer 2 (at byte 8192): record at byte 72: its size is 0"},
      {"RecordTooLarge", Patched(process, {{kB2 + 72, 0xFFFF, 2}}),
       "buffer 2 (at byte 8192): record at byte 72: its size, 65535 bytes, "
       "runs past the end of the buffer's data at byte 8128"},
      {"RecordPastDataEnd",
       Patched(process, {{kB2 + 4, 200, 4}, {kB2 + 0x30, 200, 4}}),
       "buffer 2 (at byte 8192): record at byte 168: its size, 90 bytes, "
       "runs past the end of the buffer's data at byte 200"},
      {"RecordSmallerThanEventHeader", Patched(process, {{kB2 + 72, 40, 2}}),
       "buffer 2 (at byte 8192): record at byte 72: its size, 40 bytes, is "
       "less than its 80-byte header"},
      {"RecordWithoutMarker", Patched(process, {{kB2 + 72 + 3, 0x00, 1}}),
       "buffer 2 (at byte 8192): record at byte 72: it does not start with a "
       "record marker (its fourth byte is 0x00)"},
      {"RecordOfUnknownType", Patched(process, {{kB2 + 72 + 2, 0x0E, 1}}),
       "buffer 2 (at byte 8192): record at byte 72: its header type 0x0E is "
       "not one this reader knows"},
      {"LogHeaderRecordTooSmall", Patched(process, {{72 + 4, 100, 2}}),
       "buffer 1 (at byte 0): record at byte 72: its size, 100 bytes, is too "
       "small for the log header (312 bytes)"},
      {"LogHeaderRecordPastData", Patched(process, {{72 + 4, 0x1000, 2}}),
       "buffer 1 (at byte 0): record at byte 72: its size, 4096 bytes, runs "
       "past the end of the buffer's data at byte 568"},
      {"LogHeaderPointerSize", synthetic({.pointerSize = 5}),
       "the log header gives a pointer size of 5, not 4 or 8"},
      {"LogHeaderClockType", synthetic({.clockType = 7}),
       "the log header's clock type is 7; this reader knows 1 (QPC), 2 "
       "(system time) and 3 (CPU cycles)"},
      {"LogHeaderQpcFrequency", synthetic({.perfFreq = 0}),
       "the log header's QPC frequency is 0 Hz, outside 1 to 1099511627776"},
      {"LogHeaderCpuSpeed",
       synthetic({.clockType = etl::clock_type::kCpuCycle, .cpuSpeedMHz = 0}),
       "the log header's CPU speed is 0 MHz, outside 1 to 1000000"},
      {"ExtendedItemHeaderPastRecord", synthetic({}, {noRoomForItem}),
       "buffer 1 (at byte 0): record at byte 384: its extended data item at "
       "byte 80 of the record runs past the record's end at byte 84"},
      {"ExtendedItemDataPastRecord", itemTooLongLog,
       "buffer 1 (at byte 0): record at byte 384: its extended data item at "
       "byte 80 of the record runs past the record's end at byte 104"},
  };

  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Write(c.name + ".etl", c.bytes);
    std::uint64_t events = 0;
    auto got = ReadEtlFile(path, [&](const EtlEvent&) { ++events; });
    ASSERT_FALSE(got) << c.name << ": read " << got->events << " events";
    EXPECT_EQ(got.error().message(), "etl " + path + ": " + c.reason) << c.name;
  }

  const std::string missing = dir.Path("missing.etl");
  auto got = ReadEtlFile(missing, [](const EtlEvent&) {});
  ASSERT_FALSE(got);
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
  EXPECT_EQ(got.error().message(),
            "open " + missing + ": " + sys::ErrorText(2));
}

// The events before an error are handed out; the error then stays.
TEST(EtlReaderTest, ErrorEndsReading) {
  const Bytes process = ReadAll(TestData("Process.etl"));
  TempDir dir;
  // Buffer 2 (the first with events) is whole; the file ends inside buffer 3.
  const std::string path = dir.Write("cut.etl", Cut(process, 3 * 8192 - 100));
  auto r = EtlReader::Open(path);
  ASSERT_TRUE(r) << r.error().message();
  std::uint64_t events = 0;
  std::string error;
  while (true) {
    auto ev = r->Next();
    if (!ev) {
      error = ev.error().message();
      break;
    }
    ASSERT_NE(*ev, nullptr) << "ended without an error";
    ++events;
  }
  EXPECT_EQ(events, r->counts().events);
  EXPECT_GT(events, 50u);
  const std::string want =
      "etl " + path +
      ": the file is cut: it ends inside buffer 3 (at byte 16384), after "
      "8092 of its 8192 bytes";
  EXPECT_EQ(error, want);
  auto again = r->Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), want);
}

TEST(EtlReaderTest, EndStays) {
  const Bytes b = std::move(EtlWriter().Event({})).Take();
  auto r = EtlReader::Open(std::make_unique<MemorySource>(b), "mem");
  ASSERT_TRUE(r) << r.error().message();
  auto first = r->Next();
  ASSERT_TRUE(first && *first != nullptr);
  for (int i = 0; i < 3; ++i) {
    auto ev = r->Next();
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(*ev, nullptr);
  }
  EXPECT_EQ(r->counts().events, 1u);
}

// Every cut of a small log: an error or (at a buffer's end) the events of
// the whole buffers, never a crash or a read outside the bytes.
TEST(EtlReaderTest, EveryCut) {
  EtlWriter w(512);
  for (int i = 0; i < 6; ++i) {
    EventSpec e;
    e.descriptor.id = static_cast<std::uint16_t>(100 + i);
    e.userData = Bytes(static_cast<std::size_t>(10 + 9 * i), 0x5A);
    w.Event(e);
  }
  const Bytes all = std::move(w).Take();
  ASSERT_EQ(all.size(), 3 * 512u);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    // An exact copy on the heap, so that the sanitizers see a read past it.
    auto copy = std::make_unique<std::uint8_t[]>(n);
    std::copy_n(all.begin(), n, copy.get());
    auto r = EtlReader::Open(std::make_unique<MemorySource>(
                                 std::span<const std::uint8_t>(copy.get(), n)),
                             "cut");
    std::uint64_t events = 0;
    bool failed = !r;
    while (r) {
      auto ev = r->Next();
      if (!ev) {
        failed = true;
        break;
      }
      if (*ev == nullptr) break;
      ++events;
    }
    const bool whole = n > 0 && n % 512 == 0;
    EXPECT_EQ(failed, !whole);
    if (n == all.size()) {
      EXPECT_EQ(events, 6u);
    }
  }
}

// Flipped bytes in the first buffers of a real log: an error or events,
// never a crash.
TEST(EtlReaderTest, FlippedBytes) {
  Bytes head = ReadAll(TestData("powershell.etl"));
  head.resize(3 * 8192);
  std::mt19937 rng(25);
  for (int round = 0; round < 300; ++round) {
    Bytes b = head;
    for (int k = 0; k < 4; ++k) {
      b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    auto r = EtlReader::Open(std::make_unique<MemorySource>(b), "flipped");
    while (r) {
      auto ev = r->Next();
      if (!ev || *ev == nullptr) break;
      ASSERT_LE((*ev)->userData.size(), 8192u);
    }
  }
}

// ---- reading in blocks -----------------------------------------------------

// Serves a byte source and records the size of every read asked of it.
class RecordingSource final : public ByteSource {
 public:
  RecordingSource(std::unique_ptr<ByteSource> inner,
                  std::vector<std::size_t>* reads)
      : inner_(std::move(inner)), reads_(reads) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    reads_->push_back(out.size());
    return inner_->Read(out);
  }

 private:
  std::unique_ptr<ByteSource> inner_;
  std::vector<std::size_t>* reads_;
};

TEST(EtlReaderTest, ReadsABufferAtATime) {
  const std::string path = TestData("Process.etl");
  auto file = OpenFileSource(path);
  ASSERT_TRUE(file) << file.error().message();
  std::vector<std::size_t> reads;
  auto r = EtlReader::Open(
      std::make_unique<RecordingSource>(std::move(*file), &reads), path);
  ASSERT_TRUE(r) << r.error().message();
  std::uint64_t events = 0;
  while (true) {
    auto ev = r->Next();
    ASSERT_TRUE(ev) << ev.error().message();
    if (*ev == nullptr) break;
    ++events;
  }
  EXPECT_EQ(events, 10343u);
  // The first bytes to tell what the file is, then the rest of the first
  // buffer, then each buffer's header and the rest of it, and the one read
  // that finds the end.
  ASSERT_EQ(reads.size(), 2 + 2 * 181 + 1u);
  EXPECT_EQ(reads[0], etl::kSniffSize);
  EXPECT_EQ(reads[1], 8192 - etl::kSniffSize);
  for (std::size_t i = 2; i + 1 < reads.size(); i += 2) {
    ASSERT_EQ(reads[i], etl::kBufferHeaderSize);
    ASSERT_EQ(reads[i + 1], 8192 - etl::kBufferHeaderSize);
  }
  EXPECT_EQ(reads.back(), etl::kBufferHeaderSize);
}

// ---- synthetic logs: what the real ones do not hold
// ---------------------------

Log ReadBytes(const Bytes& bytes) {
  return ReadAll(EtlReader::Open(std::make_unique<MemorySource>(bytes), "mem"));
}

TEST(EtlReaderTest, EventFields) {
  EventSpec e;
  e.descriptor = {3006, 2, 0x10, 5, 11, 3006, 0x8000000000000000};
  e.provider = {0x1C95126E,
                0x7EEA,
                0x49A9,
                {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};
  e.threadId = 0x11223344;
  e.processId = 1880;
  e.processorTime = 0x0000000700000009;
  e.userData = {0x66, 0, 0x69, 0, 0, 0};
  const Log log = ReadBytes(std::move(EtlWriter().Event(e)).Take());
  ASSERT_EQ(log.events.size(), 1u);
  const Seen& s = log.events[0];
  EXPECT_EQ(s.provider, e.provider);
  EXPECT_EQ(GuidText(s.provider), "{1C95126E-7EEA-49A9-A3FE-A378B03DDB4D}");
  EXPECT_EQ(s.descriptor, e.descriptor);
  EXPECT_EQ(s.threadId, 0x11223344u);
  EXPECT_EQ(s.processId, 1880u);
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(s.pointerSize, 8);
  EXPECT_EQ(s.userData, e.userData);
  EXPECT_TRUE(s.extended.empty());
}

TEST(EtlReaderTest, ExtendedData) {
  EventSpec e;
  e.extended = {{2, {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},  // a SID
                {3, {1, 0, 0, 0}},                           // a session ID
                {1, Bytes(16, 0xEE)}};  // a related activity ID
  e.userData = {9, 8, 7};
  const Log log = ReadBytes(std::move(EtlWriter().Event(e)).Take());
  ASSERT_EQ(log.events.size(), 1u);
  const Seen& s = log.events[0];
  EXPECT_EQ(s.flags, header_flag::kExtendedInfo);
  ASSERT_EQ(s.extended.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.extended[i].first, e.extended[i].type) << i;
    EXPECT_EQ(s.extended[i].second, e.extended[i].data) << i;
  }
  EXPECT_EQ(s.userData, e.userData);
}

TEST(EtlReaderTest, Clocks) {
  const std::int64_t start = 133537680000000000;  // 2024-03-01T12:00:00Z
  struct Case {
    std::string name;
    LogSpec log;
    std::int64_t timestamp;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"QpcAfter",
       {.perfFreq = 3'000'000, .startTimestamp = 1000},
       1000 + 2 * 3'000'000 + 1'500'000,
       start + 25'000'000},
      {"QpcFraction",
       {.perfFreq = 3'000'000, .startTimestamp = 1000},
       1000 + 1,
       start + 3},  // 3.33 ticks of 100 ns
      {"QpcBefore",
       {.perfFreq = 10'000'000, .startTimestamp = 50'000'000},
       40'000'000,
       start - 10'000'000},
      {"QpcAtStart", {}, 5'000'000'000, start},
      {"SystemTime",
       {.clockType = etl::clock_type::kSystemTime},
       start + 123,
       start + 123},
      {"CpuCycles",
       {.clockType = etl::clock_type::kCpuCycle,
        .cpuSpeedMHz = 3000,
        .startTimestamp = 0},
       2 * 3'000'000'000LL + 1500,
       start + 20'000'005},
      {"QpcLongBeforeYear1601",
       {.startTimestamp = 0},
       -start - 1'000'000'000,
       0},
      {"QpcFarFuture",
       {.perfFreq = 1,
        .startTimestamp = std::numeric_limits<std::int64_t>::min()},
       std::numeric_limits<std::int64_t>::max(),
       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
      {"SystemTimeNegative",
       {.clockType = etl::clock_type::kSystemTime},
       -5,
       0},
  };
  for (const auto& c : cases) {
    EventSpec e;
    e.timestamp = c.timestamp;
    const Log log =
        ReadBytes(std::move(EtlWriter(1024, c.log).Event(e)).Take());
    ASSERT_EQ(log.events.size(), 1u) << c.name;
    EXPECT_EQ(log.events[0].filetime, c.want) << c.name;
  }
}

// A log of a 32-bit machine: a 32-bit system header, 4-byte pointers in the
// log header (which moves its later fields), 32-bit event headers.
TEST(EtlReaderTest, ThirtyTwoBitLog) {
  LogSpec spec{.headerType = etl::header_type::kSystem32,
               .pointerSize = 4,
               .perfFreq = 3'579'545,
               .startTimestamp = 77};
  EventSpec e;
  e.headerType = etl::header_type::kEventHeader32;
  e.timestamp = 77 + 3'579'545;
  EventSpec flagged;  // a 64-bit header type whose flags say 32-bit
  flagged.flags = header_flag::k32BitHeader;
  const Log log = ReadBytes(
      std::move(EtlWriter(1024, spec).Event(e).Event(flagged)).Take());
  EXPECT_EQ(log.header.pointerSize, 4u);
  EXPECT_EQ(log.header.perfFreq, 3'579'545);
  EXPECT_EQ(log.header.startTime, spec.startTime);
  EXPECT_EQ(log.header.clockType, etl::clock_type::kQpc);
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].pointerSize, 4);
  EXPECT_EQ(log.events[0].filetime,
            static_cast<std::uint64_t>(spec.startTime) + 10'000'000);
  EXPECT_EQ(log.events[1].pointerSize, 4);
  EXPECT_EQ(log.counts.skipped,
            (std::map<std::uint8_t, std::uint64_t>{{0x01, 1}}));
}

// Records of the other types are skipped and counted by type; 0xFF fill
// ends a buffer's data; a buffer of the processor index flag gives a 16-bit
// processor number.
TEST(EtlReaderTest, SkippedRecordsAndBuffers) {
  using etl_fixtures::OtherRecord;
  namespace t = etl::header_type;
  EtlWriter w(1024);
  w.Add(OtherRecord(t::kPerfInfo64, 24))
      .Event({})
      .Add(OtherRecord(t::kFullHeader64, 48))
      .Add(OtherRecord(t::kSystem64, 40))
      .NewBuffer()
      .Add(OtherRecord(t::kInstance64, 60))
      .Add(OtherRecord(t::kMessage, 12))
      .Add(OtherRecord(t::kCompact32, 24))
      .Event({})
      .NewBuffer()
      .Event({});
  Bytes b = std::move(w).Take();
  // Buffer 2: its current offset at the end, over the 0xFF fill.
  PutLe(b, 1024 + 0x08, 1024, 4);
  // Buffer 3: the processor index flag, processor 262.
  PutLe(b, 2048 + 0x34, etl::kBufferFlagProcessorIndex, 2);
  PutLe(b, 2048 + 0x28, 262, 2);
  const Log log = ReadBytes(b);
  ASSERT_EQ(log.events.size(), 3u);
  EXPECT_EQ(log.events[0].processor, 0);
  EXPECT_EQ(log.events[1].processor, 1);
  EXPECT_EQ(log.events[2].processor, 262);
  EXPECT_EQ(log.counts.buffers, 3u);
  EXPECT_EQ(log.counts.skipped,
            (std::map<std::uint8_t, std::uint64_t>{{t::kSystem64, 2},
                                                   {t::kCompact32, 1},
                                                   {t::kInstance64, 1},
                                                   {t::kMessage, 1},
                                                   {t::kPerfInfo64, 1},
                                                   {t::kFullHeader64, 1}}));
}

}  // namespace
}  // namespace sorix::etw
