#include "agent/internal/sink/jsonline/jsonline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/time.h"
#include "agent/internal/event/event.h"
#include "agent/internal/sink/jsonline/jsonline_testing.h"

namespace sorix::sink {
namespace {

using event::Event;
using jsonline_testing::Hex;
using jsonline_testing::Line;
using jsonline_testing::Minimal;
using jsonline_testing::MinimalLineWithHost;
using jsonline_testing::RandomText;
using jsonline_testing::WithHost;

// ---- Whole records ----------------------------------------------------------

base::Time At(int hour, int minute, int second, std::uint32_t nanos) {
  return base::Time{base::FromCivil(2025, 3, 14, hour, minute, second), nanos,
                    0};
}

TEST(JSONLineTest, ProgramStart) {
  Event ev;
  ev.Kind = "process.exec";
  ev.Time = At(9, 26, 53, 589793200);
  ev.Host = "hp-lab-03";
  ev.SessionID = "hp-lab-03:1";
  ev.Process.emplace();
  ev.Process->PID = 4312;
  ev.Process->PPID = 2988;
  ev.Process->Comm = "cmd.exe";
  ev.Process->SID = 1;
  ev.Exec.emplace();
  ev.Exec->Filename = R"(C:\Windows\System32\cmd.exe)";
  ev.Exec->Args = std::vector<std::string>{R"(C:\Windows\System32\cmd.exe)"};
  EXPECT_EQ(
      Line(ev),
      R"({"kind":"process.exec","time":"2025-03-14T09:26:53.5897932Z","host":"hp-lab-03","boot_ns":0,"session_id":"hp-lab-03:1","process":{"pid":4312,"ppid":2988,"uid":0,"comm":"cmd.exe","sid":1},"exec":{"filename":"C:\\Windows\\System32\\cmd.exe","args":["C:\\Windows\\System32\\cmd.exe"]}})"
      "\n");
}

TEST(JSONLineTest, DNSQuery) {
  Event ev;
  ev.Kind = "network.dns";
  ev.Time = At(9, 26, 54, 11320800);
  ev.Host = "hp-lab-03";
  ev.Process.emplace();
  ev.Process->PID = 1880;
  ev.DNS.emplace();
  ev.DNS->QName = "fileserver01";
  EXPECT_EQ(
      Line(ev),
      R"({"kind":"network.dns","time":"2025-03-14T09:26:54.0113208Z","host":"hp-lab-03","boot_ns":0,"process":{"pid":1880,"ppid":0,"uid":0,"comm":""},"dns":{"qname":"fileserver01"}})"
      "\n");
}

TEST(JSONLineTest, TCPConnect) {
  Event ev;
  ev.Kind = "network.connect";
  ev.Time = At(9, 26, 54, 200000000);
  ev.Host = "hp-lab-03";
  ev.Process.emplace();
  ev.Process->PID = 4312;
  ev.Connect.emplace();
  ev.Connect->Proto = "tcp";
  ev.Connect->DstIP = "198.51.100.23";
  ev.Connect->DstPort = 443;
  EXPECT_EQ(
      Line(ev),
      R"({"kind":"network.connect","time":"2025-03-14T09:26:54.2Z","host":"hp-lab-03","boot_ns":0,"process":{"pid":4312,"ppid":0,"uid":0,"comm":""},"connect":{"proto":"tcp","dst_ip":"198.51.100.23","dst_port":443}})"
      "\n");
}

TEST(JSONLineTest, ScriptBlock) {
  Event ev;
  ev.Kind = "shell.command";
  ev.Time = At(9, 27, 1, 0);
  ev.Host = "hp-lab-03";
  ev.Process.emplace();
  ev.Process->PID = 5120;
  ev.Command.emplace();
  ev.Command->Line = "if ($n -lt 3) { \"a<3 & b>1\" }\r\nwhoami";
  EXPECT_EQ(
      Line(ev),
      R"({"kind":"shell.command","time":"2025-03-14T09:27:01Z","host":"hp-lab-03","boot_ns":0,"process":{"pid":5120,"ppid":0,"uid":0,"comm":""},"command":{"line":"if ($n -lt 3) { \"a\u003c3 \u0026 b\u003e1\" }\r\nwhoami"}})"
      "\n");
}

Event Full() {
  Event ev;
  ev.Kind = "test.all";
  ev.Time = At(9, 26, 53, 100);
  ev.Host = "h";
  ev.BootNanos = std::numeric_limits<std::uint64_t>::max();
  ev.SessionID = "s";
  ev.Process.emplace();
  ev.Process->PID = 4294967295;
  ev.Process->PPID = 1;
  ev.Process->UID = 2;
  ev.Process->GID = 3;
  ev.Process->Comm = "c";
  ev.Process->SID = 4;
  ev.Process->LoginUID = 5;
  ev.Exec.emplace();
  ev.Exec->Filename = "f";
  ev.Exec->Args = std::vector<std::string>{"a", "b"};
  ev.Exec->Truncated = true;
  ev.Connect.emplace();
  ev.Connect->Proto = "tcp";
  ev.Connect->SrcIP = "10.0.0.1";
  ev.Connect->SrcPort = 65535;
  ev.Connect->DstIP = "10.0.0.2";
  ev.Connect->DstPort = 1;
  ev.DNS.emplace();
  ev.DNS->QName = "q";
  ev.DNS->QType = "AAAA";
  ev.Command.emplace();
  ev.Command->Line = "l";
  ev.Command->TTY = "pts/0";
  ev.File.emplace();
  ev.File->Op = "open";
  ev.File->Path = "/etc/passwd";
  ev.TLS.emplace();
  ev.TLS->Dir = "out";
  ev.TLS->Data = std::vector<std::uint8_t>{0x00, 0x01, 0x02};
  ev.Login.emplace();
  ev.Login->Method = "ssh";
  ev.Login->User = "root";
  ev.Login->SourceIP = "1.2.3.4";
  ev.Login->Conn = "c1";
  ev.Login->Success = true;
  return ev;
}

TEST(JSONLineTest, EveryFieldSet) {
  EXPECT_EQ(
      Line(Full()),
      R"({"kind":"test.all","time":"2025-03-14T09:26:53.0000001Z","host":"h","boot_ns":18446744073709551615,"session_id":"s","process":{"pid":4294967295,"ppid":1,"uid":2,"gid":3,"comm":"c","sid":4,"login_uid":5},"exec":{"filename":"f","args":["a","b"],"truncated":true},"connect":{"proto":"tcp","src_ip":"10.0.0.1","src_port":65535,"dst_ip":"10.0.0.2","dst_port":1},"dns":{"qname":"q","qtype":"AAAA"},"command":{"line":"l","tty":"pts/0"},"file":{"op":"open","path":"/etc/passwd"},"tls":{"dir":"out","data":"AAEC"},"login":{"method":"ssh","user":"root","source_ip":"1.2.3.4","conn":"c1","success":true}})"
      "\n");
}

TEST(JSONLineTest, EverySubRecordPresentAndEmpty) {
  Event ev;
  ev.Process.emplace();
  ev.Exec.emplace();
  ev.Connect.emplace();
  ev.DNS.emplace();
  ev.Command.emplace();
  ev.File.emplace();
  ev.TLS.emplace();
  ev.Login.emplace();
  EXPECT_EQ(
      Line(ev),
      R"({"kind":"","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"process":{"pid":0,"ppid":0,"uid":0,"comm":""},"exec":{"filename":"","args":null},"connect":{"proto":"","dst_ip":"","dst_port":0},"dns":{"qname":""},"command":{"line":""},"file":{"op":"","path":""},"tls":{"dir":"","data":null},"login":{"success":false}})"
      "\n");
}

// Every text field goes through the escaping.
TEST(JSONLineTest, EveryTextFieldIsEscaped) {
  Event ev = Full();
  const std::string t = "<\xFF";
  for (std::string* s : {&ev.Kind,
                         &ev.Host,
                         &ev.SessionID,
                         &ev.Process->Comm,
                         &ev.Exec->Filename,
                         &(*ev.Exec->Args)[0],
                         &(*ev.Exec->Args)[1],
                         &ev.Connect->Proto,
                         &ev.Connect->SrcIP,
                         &ev.Connect->DstIP,
                         &ev.DNS->QName,
                         &ev.DNS->QType,
                         &ev.Command->Line,
                         &ev.Command->TTY,
                         &ev.File->Op,
                         &ev.File->Path,
                         &ev.TLS->Dir,
                         &ev.Login->Method,
                         &ev.Login->User,
                         &ev.Login->SourceIP,
                         &ev.Login->Conn}) {
    *s = t;
  }
  const std::string line = Line(ev);
  EXPECT_EQ(line.find('<'), std::string::npos) << line;
  EXPECT_EQ(line.find("\xFF"), std::string::npos) << line;
  std::size_t n = 0;
  for (std::size_t p = 0;
       (p = line.find("\"\\u003c\xEF\xBF\xBD\"", p)) != std::string::npos;
       ++p) {
    ++n;
  }
  EXPECT_EQ(n, 21u) << line;
}

// ---- Members written and left out -------------------------------------------

struct MemberCase {
  const char* name;
  std::function<void(Event&)> set;
  const char* want;  // the line without its line feed
};

TEST(JSONLineTest, MembersWrittenAndLeftOut) {
  const MemberCase cases[] = {
      {"no sub-records: four members", [](Event&) {},
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0})"},
      {"empty host is written", [](Event& ev) { ev.Host = ""; },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0})"},
      {"session label", [](Event& ev) { ev.SessionID = "h:2"; },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"session_id":"h:2"})"},
      {"session number 0: no sid",
       [](Event& ev) {
         ev.Process.emplace();
         ev.Process->PID = 9;
         ev.Process->Comm = "a";
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"process":{"pid":9,"ppid":0,"uid":0,"comm":"a"}})"},
      {"gid and sid when not 0",
       [](Event& ev) {
         ev.Process.emplace();
         ev.Process->GID = 1;
         ev.Process->SID = 2;
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"process":{"pid":0,"ppid":0,"uid":0,"gid":1,"comm":"","sid":2}})"},
      {"login_uid present 0",
       [](Event& ev) {
         ev.Process.emplace();
         ev.Process->LoginUID = 0;
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"process":{"pid":0,"ppid":0,"uid":0,"comm":"","login_uid":0}})"},
      {"args absent",
       [](Event& ev) {
         ev.Exec.emplace();
         ev.Exec->Filename = "f";
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"exec":{"filename":"f","args":null}})"},
      {"args empty",
       [](Event& ev) {
         ev.Exec.emplace();
         ev.Exec->Args = std::vector<std::string>{};
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"exec":{"filename":"","args":[]}})"},
      {"args with an empty element",
       [](Event& ev) {
         ev.Exec.emplace();
         ev.Exec->Args = std::vector<std::string>{"", "x"};
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"exec":{"filename":"","args":["","x"]}})"},
      {"args that repeat the filename, and one that starts it",
       [](Event& ev) {
         ev.Exec.emplace();
         ev.Exec->Filename = "C:\\p \"q\" <\xC3\xA9>\xFF";
         ev.Exec->Args = std::vector<std::string>{ev.Exec->Filename, "C:\\p",
                                                  ev.Exec->Filename};
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"exec":{"filename":"C:\\p \"q\" \u003cé\u003e)"
       "\xEF\xBF\xBD"
       R"(","args":["C:\\p \"q\" \u003cé\u003e)"
       "\xEF\xBF\xBD"
       R"(","C:\\p","C:\\p \"q\" \u003cé\u003e)"
       "\xEF\xBF\xBD"
       R"("]}})"},
      {"connect with source",
       [](Event& ev) {
         ev.Connect.emplace();
         ev.Connect->SrcIP = "::1";
         ev.Connect->SrcPort = 7;
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"connect":{"proto":"","src_ip":"::1","src_port":7,"dst_ip":"","dst_port":0}})"},
      {"dns with empty name", [](Event& ev) { ev.DNS.emplace(); },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"dns":{"qname":""}})"},
      {"data FB FF",
       [](Event& ev) {
         ev.TLS.emplace();
         ev.TLS->Data = std::vector<std::uint8_t>{0xFB, 0xFF};
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"tls":{"dir":"","data":"+/8="}})"},
      {"data empty",
       [](Event& ev) {
         ev.TLS.emplace();
         ev.TLS->Data = std::vector<std::uint8_t>{};
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"tls":{"dir":"","data":""}})"},
      {"data absent", [](Event& ev) { ev.TLS.emplace(); },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"tls":{"dir":"","data":null}})"},
      {"login with user only",
       [](Event& ev) {
         ev.Login.emplace();
         ev.Login->User = "u";
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"login":{"user":"u","success":false}})"},
      {"login with conn and success",
       [](Event& ev) {
         ev.Login.emplace();
         ev.Login->Conn = "c";
         ev.Login->Success = true;
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"login":{"conn":"c","success":true}})"},
  };
  for (const MemberCase& tc : cases) {
    Event ev = Minimal();
    tc.set(ev);
    EXPECT_EQ(Line(ev), std::string(tc.want) + "\n") << tc.name;
  }
}

TEST(JSONLineTest, Base64) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // RFC 4648 section 10, and the alphabet's last two characters.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
      {std::string_view("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Case& tc : cases) {
    Event ev = Minimal();
    ev.TLS.emplace();
    ev.TLS->Data = std::vector<std::uint8_t>(tc.in.begin(), tc.in.end());
    const std::string want =
        R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"tls":{"dir":"","data":")" +
        std::string(tc.want) + "\"}}\n";
    EXPECT_EQ(Line(ev), want) << Hex(tc.in);
  }
}

TEST(JSONLineTest, AppendsAfterWhatIsThere) {
  std::string out = "earlier\n";
  ASSERT_TRUE(AppendJSONLine(out, WithHost("a")));
  ASSERT_TRUE(AppendJSONLine(out, WithHost("b")));
  EXPECT_EQ(out,
            "earlier\n" + MinimalLineWithHost("a") + MinimalLineWithHost("b"));
}

// ---- Time
// ---------------------------------------------------------------------

constexpr std::int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
constexpr std::int64_t kExample = 1741944413;      // 2025-03-14T09:26:53Z

struct TimeCase {
  const char* name;
  base::Time time;
  const char* want;
};

TEST(JSONLineTest, Times) {
  const TimeCase cases[] = {
      {"no fraction", {kExample, 0, 0}, "2025-03-14T09:26:53Z"},
      {"200 ms", {kExample, 200000000, 0}, "2025-03-14T09:26:53.2Z"},
      {"1 ns", {kExample, 1, 0}, "2025-03-14T09:26:53.000000001Z"},
      {"10 ns", {kExample, 10, 0}, "2025-03-14T09:26:53.00000001Z"},
      {"100 us", {kExample, 100000, 0}, "2025-03-14T09:26:53.0001Z"},
      {"FILETIME ticks",
       {kExample, 589793200, 0},
       "2025-03-14T09:26:53.5897932Z"},
      {"all nine digits",
       {kExample, 999999999, 0},
       "2025-03-14T09:26:53.999999999Z"},
      {"before 1970", {-1, 500000000, 0}, "1969-12-31T23:59:59.5Z"},
      {"year 0", {kYear0, 0, 0}, "0000-01-01T00:00:00Z"},
      {"year 9999",
       {kYear10000 - 1, 999999999, 0},
       "9999-12-31T23:59:59.999999999Z"},
      {"year 1", {kYear0 + 366 * 86400, 0, 0}, "0001-01-01T00:00:00Z"},
      {"+05:30",
       {kExample, 0, 5 * 3600 + 30 * 60},
       "2025-03-14T14:56:53+05:30"},
      {"-00:30", {kExample, 0, -30 * 60}, "2025-03-14T08:56:53-00:30"},
      {"-08:00 with fraction",
       {kExample, 5000, -8 * 3600},
       "2025-03-14T01:26:53.000005-08:00"},
      {"+23:59", {kExample, 0, 86340}, "2025-03-15T09:25:53+23:59"},
      {"-23:59", {kExample, 0, -86340}, "2025-03-13T09:27:53-23:59"},
      {"offset seconds dropped from the zone",
       {kExample, 0, 5 * 3600 + 30 * 60 + 15},
       "2025-03-14T14:57:08+05:30"},
      {"year 0 reached through the zone",
       {kYear0 - 1800, 0, 3600},
       "0000-01-01T00:30:00+01:00"},
      {"year 9999 reached through the zone",
       {kYear10000 + 1800, 0, -3600},
       "9999-12-31T23:30:00-01:00"},
      {"nanoseconds beyond a second carry",
       {kExample, 1500000000, 0},
       "2025-03-14T09:26:54.5Z"},
      // The cases run in this order on one thread: each of the next ones
      // shares its second, or its zone, with the one before.
      {"the second before the carried one",
       {kExample, 0, 0},
       "2025-03-14T09:26:53Z"},
      {"the same second in another zone",
       {kExample, 0, 3600},
       "2025-03-14T10:26:53+01:00"},
      {"the same second and zone again",
       {kExample, 7, 3600},
       "2025-03-14T10:26:53.000000007+01:00"},
      {"the next second in that zone",
       {kExample + 1, 0, 3600},
       "2025-03-14T10:26:54+01:00"},
  };
  for (const TimeCase& tc : cases) {
    Event ev = Minimal();
    ev.Time = tc.time;
    EXPECT_EQ(Line(ev), std::string(R"({"kind":"k","time":")") + tc.want +
                            R"(","host":"","boot_ns":0})" + "\n")
        << tc.name;
  }
}

// Fractions of every length from one to nine digits, with zeros inside,
// at the front and at the end, against the nine digits written plainly
// without their trailing zeros.
TEST(JSONLineTest, FractionsOfEveryLength) {
  const std::uint32_t firsts[] = {1,   5,    9,        10,        12,
                                  101, 7007, 99999999, 123456789, 100000001};
  for (std::uint32_t scale = 1; scale <= 100000000; scale *= 10) {
    for (const std::uint32_t first : firsts) {
      const std::uint64_t nanos = std::uint64_t{first} * scale;
      if (nanos >= 1000000000) continue;
      char nine[16];
      std::snprintf(nine, sizeof nine, "%09u", static_cast<unsigned>(nanos));
      std::string frac = nine;
      frac.erase(frac.find_last_not_of('0') + 1);
      Event ev = Minimal();
      ev.Time = {kExample, static_cast<std::uint32_t>(nanos), 0};
      EXPECT_EQ(Line(ev), R"({"kind":"k","time":"2025-03-14T09:26:53.)" + frac +
                              R"(Z","host":"","boot_ns":0})" + "\n")
          << nanos;
    }
  }
}

TEST(JSONLineTest, TimesThatCannotBeWritten) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr const char* kYear = "sink: time year outside of range [0,9999]";
  constexpr const char* kZone = "sink: time zone hour outside of range [0,23]";
  const struct {
    const char* name;
    base::Time time;
    const char* want;
  } cases[] = {
      {"year -1", {kYear0 - 1, 0, 0}, kYear},
      {"year 10000", {kYear10000, 0, 0}, kYear},
      {"FILETIME max", base::FromFiletime(0x7fffffffffffffffULL), kYear},
      {"year -1 through the zone", {kYear0, 0, -1800}, kYear},
      {"year 10000 through the zone", {kYear10000 - 1800, 0, 3600}, kYear},
      {"year 10000 through nanoseconds",
       {kYear10000 - 1, 1000000000, 0},
       kYear},
      {"int64 min", {kMin, 0, 0}, kYear},
      {"int64 max with carried nanoseconds", {kMax, 4294967295u, 0}, kYear},
      {"offset +24h", {kExample, 0, 86400}, kZone},
      {"offset -24h", {kExample, 0, -86400}, kZone},
      {"offset int32 min",
       {kExample, 0, std::numeric_limits<int32_t>::min()},
       kZone},
  };
  for (const auto& tc : cases) {
    Event ev = Full();
    ev.Time = tc.time;
    std::string out = "earlier line\n";
    const auto r = AppendJSONLine(out, ev);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    EXPECT_EQ(out, "earlier line\n") << tc.name;
  }
}

// ---- Lines
// ----------------------------------------------------------------------

// Whatever the record holds, its line has exactly one line feed, at the end,
// and no other byte below 0x20.
TEST(JSONLineTest, OneLineFeedPerRecord) {
  std::vector<Event> batch;
  batch.push_back(Minimal());
  batch.push_back(Full());
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    Event ev = Full();
    for (std::string* s : {&ev.Kind, &ev.Host, &ev.SessionID, &ev.Process->Comm,
                           &ev.Exec->Filename, &(*ev.Exec->Args)[1],
                           &ev.Command->Line, &ev.Login->User}) {
      *s = RandomText(rng) + "\n\r\n" + RandomText(rng);
    }
    if (i % 2 == 0) ev.Exec->Args.reset();
    ev.TLS->Data = std::vector<std::uint8_t>(i % 7, '\n');
    ev.Time.nanos = static_cast<std::uint32_t>(rng() % 1000000000);
    batch.push_back(std::move(ev));
  }
  std::string all;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::string line = Line(batch[i]);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "record " << i;
    EXPECT_EQ(line.back(), '\n') << "record " << i;
    EXPECT_TRUE(std::none_of(
        line.begin(), line.end() - 1,
        [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        << "record " << i;
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded())
        << "record " << i << ": " << line;
    ASSERT_TRUE(AppendJSONLine(all, batch[i]));
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'),
            static_cast<std::ptrdiff_t>(batch.size()));
}

}  // namespace
}  // namespace sorix::sink
