#include "agent/internal/sink/jsonline.h"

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
#include "agent/internal/sink/jsonline_escape.h"

namespace sorix::sink {
namespace {

using event::Event;

std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h;
  for (const unsigned char c : s) {
    h += kHex[c >> 4];
    h += kHex[c & 15];
    h += ' ';
  }
  return h;
}

// The line of `ev`, which must encode.
std::string Line(const Event& ev) {
  std::string out;
  const auto r = AppendJSONLine(out, ev);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return out;
}

Event Minimal() {
  Event ev;
  ev.Kind = "k";
  return ev;
}

// The line of Minimal() with `host` as its host, and the host's JSON form.
Event WithHost(std::string_view host) {
  Event ev = Minimal();
  ev.Host = host;
  return ev;
}
std::string MinimalLineWithHost(std::string_view jsonHost) {
  return R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":")" +
         std::string(jsonHost) + R"(","boot_ns":0})" + "\n";
}

// A second, independent statement of the text rules: decode each code point
// by value and check it, rather than by ranges of lead and continuation
// bytes. With `escape` false it gives the text that a JSON reader should get
// back from the line.
std::string Reference(std::string_view s, bool escape = true) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!escape) {
        out += static_cast<char>(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = cp << 6 | (cc & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      if (escape && cp == 0x2028) {
        out += "\\u2028";
      } else if (escape && cp == 0x2029) {
        out += "\\u2029";
      } else {
        out += s.substr(i, len);
      }
      i += len;
    }
  }
  return out;
}

// ---- Whole records ----------------------------------------------------------

base::Time At(int hour, int minute, int second, std::uint32_t nanos) {
  // The final 0 is the zone offset, so these times end in Z. At(9, 26, 53, 0) is the same moment
  // as kExample below.
  return base::Time{base::FromCivil(2025, 3, 14, hour, minute, second), nanos,
                    0};
}

// The fields are set in a different order from the one expected: sid follows comm in the line, and
// session_id follows boot_ns. GID stays 0 and is left out, while UID, also 0, is written.
TEST(JSONLineTest, ProgramStart) {
  Event ev;
  ev.Kind = "process.exec";
  // The fraction loses its trailing zeros: 589793200 ns is written as .5897932.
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

// QType is left empty, so the dns object has no qtype member.
TEST(JSONLineTest, DNSQuery) {
  Event ev;
  ev.Kind = "network.dns";
  // Leading zeros of the fraction must survive: 11320800 ns is 011320800 in nine digits and so
  // .0113208, not .113208.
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

// With no source set, src_ip and src_port are both left out. The destination members have no such
// rule and are written even when empty or 0.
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
  // Zero nanoseconds drop the decimal point as well: the time ends in 09:27:01Z.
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

// Gives each optional part a value that is neither empty nor zero, so that no member is left out.
// Later tests write through Exec->Args elements 0 and 1 and through the sub-records without
// checking them, so keep two arguments and all the parts. A changed value must also be changed in
// the literal of EveryFieldSet.
Event Full() {
  Event ev;
  ev.Kind = "test.all";
  ev.Time = At(9, 26, 53, 100);
  ev.Host = "h";
  // The largest 64-bit value has to appear with all 20 digits; passing it through a double would
  // round it.
  ev.BootNanos = std::numeric_limits<std::uint64_t>::max();
  ev.SessionID = "s";
  ev.Process.emplace();
  // The largest 32-bit value, which would come out as -1 if it were printed as a signed number.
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
  // Three bytes fill one Base64 group without padding: 00 01 02 splits into the 6-bit values 0, 0,
  // 4 and 2, which gives AAEC.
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

// Shows which members outlive empty values. Unset args and data become null and success becomes
// false, while session_id, gid, sid, login_uid, truncated, the source address and the other
// optional texts vanish.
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
  // Starting from Full() makes the sub-records and both arguments exist, so the pointers below are
  // valid.
  Event ev = Full();
  // One byte that needs an escape and one that is not valid UTF-8, so a field that skips either
  // step shows up in the line.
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
  // These two searches cover the whole line, member names included, so a single raw byte from any
  // field fails the test.
  EXPECT_EQ(line.find('<'), std::string::npos) << line;
  EXPECT_EQ(line.find("\xFF"), std::string::npos) << line;
  std::size_t n = 0;
  // The pattern includes both quotes, so only a value that is exactly the converted text counts.
  // Stepping p by one after a hit moves past its opening quote, so the same value is not found
  // twice.
  for (std::size_t p = 0;
       (p = line.find("\"\\u003c\xEF\xBF\xBD\"", p)) != std::string::npos;
       ++p) {
    ++n;
  }
  // 21 is the length of the pointer list above, with two entries for the arguments. A new text
  // field needs an entry there and a higher count here.
  EXPECT_EQ(n, 21u) << line;
}

// ---- Members written and left out -------------------------------------------

struct MemberCase {
  const char* name;
  // Applied to a fresh Minimal() record just before it is rendered.
  std::function<void(Event&)> set;
  const char* want;  // the line without its line feed
};

// Settles, member by member, whether an empty or zero value is written, written as null or left
// out. The cases are independent, because each one starts from its own record.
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
         // SID is not touched and so stays 0, which means "no session number" and leaves the
         // member out.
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
         // Assigning 0 makes the optional value present, so it is written. This differs from gid
         // and sid, where 0 itself means absent.
         ev.Process->LoginUID = 0;
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"process":{"pid":0,"ppid":0,"uid":0,"comm":"","login_uid":0}})"},
      {"args absent",
       [](Event& ev) {
         // Args is never given a value, which must read as null and not as an empty array.
         ev.Exec.emplace();
         ev.Exec->Filename = "f";
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"exec":{"filename":"f","args":null}})"},
      {"args empty",
       [](Event& ev) {
         ev.Exec.emplace();
         // The vector type is spelled out because assigning a bare {} to an optional clears it,
         // which would turn this into the absent case. A present but empty list is written as [].
         ev.Exec->Args = std::vector<std::string>{};
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"exec":{"filename":"","args":[]}})"},
      {"args with an empty element",
       [](Event& ev) {
         ev.Exec.emplace();
         // An empty argument still holds its place in the array; dropping it would shift the ones
         // after it.
         ev.Exec->Args = std::vector<std::string>{"", "x"};
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"exec":{"filename":"","args":["","x"]}})"},
      {"args that repeat the filename, and one that starts it",
       [](Event& ev) {
         ev.Exec.emplace();
         // Mixes a backslash, quotes, angle brackets, a valid two-byte character and an invalid
         // byte, so a repeated argument has to get all of the same conversions as the filename.
         ev.Exec->Filename = "C:\\p \"q\" <\xC3\xA9>\xFF";
         // The first and third arguments equal the filename. The middle one is only its beginning,
         // so comparing no more than a shared prefix would wrongly give it the full path.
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
         // Two bytes leave one pad character: FB FF gives the 6-bit values 62, 63 and 60, hence
         // +/8=. This also shows that the standard alphabet is used and not the URL one.
         ev.TLS->Data = std::vector<std::uint8_t>{0xFB, 0xFF};
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"tls":{"dir":"","data":"+/8="}})"},
      {"data empty",
       [](Event& ev) {
         ev.TLS.emplace();
         // Present but empty data is written as an empty string; null is kept for data that is
         // absent.
         ev.TLS->Data = std::vector<std::uint8_t>{};
       },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"tls":{"dir":"","data":""}})"},
      {"data absent", [](Event& ev) { ev.TLS.emplace(); },
       R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"tls":{"dir":"","data":null}})"},
      {"login with user only",
       [](Event& ev) {
         ev.Login.emplace();
         // Success is written although it was never set, so a failed login can be told from a
         // missing result.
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

// The inputs cover each remainder of the length divided by three: one byte left over ends in ==,
// two end in =, and none needs padding.
TEST(JSONLineTest, Base64) {
  struct Case {
    // A view with its own length, because the last input consists of zero bytes and a plain C
    // string would end at the first of them.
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
    // The conversion to an unsigned byte works modulo 256, so \xFB arrives as 0xFB even where char
    // is signed.
    ev.TLS->Data = std::vector<std::uint8_t>(tc.in.begin(), tc.in.end());
    const std::string want =
        R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":"","boot_ns":0,"tls":{"dir":"","data":")" +
        std::string(tc.want) + "\"}}\n";
    EXPECT_EQ(Line(ev), want) << Hex(tc.in);
  }
}

// A successful call must only add to the end of the buffer. The second call also shows that lines
// follow each other with nothing between them but the line feed of the first.
TEST(JSONLineTest, AppendsAfterWhatIsThere) {
  std::string out = "earlier\n";
  ASSERT_TRUE(AppendJSONLine(out, WithHost("a")));
  ASSERT_TRUE(AppendJSONLine(out, WithHost("b")));
  EXPECT_EQ(out,
            "earlier\n" + MinimalLineWithHost("a") + MinimalLineWithHost("b"));
}

// ---- Text
// ---------------------------------------------------------------------

struct TextCase {
  const char* name;
  std::string_view in;
  std::string_view want;  // inside the quotes
};

// Checks a case alone and inside longer ASCII and non-ASCII text, so that it
// goes through both the byte-by-byte and the block paths at several
// alignments.
void CheckText(const TextCase& tc) {
  const std::string e2 = "\u00e9\u00e9";
  const std::string e16 = e2 + e2 + e2 + e2 + e2 + e2 + e2 + e2;
  const struct {
    std::string before, after;
  } contexts[] = {
      {"", ""},
      {"", e16 + e16},
      {"0123456789abcdef", "0123456789abcdef"},
      {"ab", e16 + e16},
      {e16 + "x", e16 + e16},
      {e2 + e2 + e2, "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : contexts) {
    EXPECT_EQ(Line(WithHost(c.before + std::string(tc.in) + c.after)),
              MinimalLineWithHost(c.before + std::string(tc.want) + c.after))
        << tc.name << " after " << c.before.size() << " bytes";
  }
  // The reference must agree, or the random tests below prove nothing.
  EXPECT_EQ(Reference(tc.in), tc.want) << "reference: " << tc.name;
}

TEST(JSONLineTest, Escaping) {
  using namespace std::string_view_literals;
  const TextCase cases[] = {
      {"empty", "", ""},
      {"plain", "hp-lab-03.example", "hp-lab-03.example"},
      {"quotation mark", "say \"hi\"", R"(say \"hi\")"},
      {"backslash", R"(C:\Windows)", R"(C:\\Windows)"},
      {"backspace", "\b", R"(\b)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"form feed", "\f", R"(\f)"},
      {"carriage return", "a\r\n", R"(a\r\n)"},
      {"NUL", "a\0b"sv, R"(a\u0000b)"},
      {"0x01", "\x01", R"(\u0001)"},
      {"vertical tab", "\v", R"(\u000b)"},
      {"escape 0x1B", "\x1b[31m", R"(\u001b[31m)"},
      {"0x1F", "\x1f", R"(\u001f)"},
      {"less-than", "<script>", R"(\u003cscript\u003e)"},
      {"ampersand", "a&&b", R"(a\u0026\u0026b)"},
      {"solidus is not escaped", "</a>", R"(\u003c/a\u003e)"},
      {"DEL is not escaped", "\x7f", "\x7f"},
      {"printable ASCII",
       " !#$%'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
       "abcdefghijklmnopqrstuvwxyz{|}~",
       " !#$%'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
       "abcdefghijklmnopqrstuvwxyz{|}~"},
      {"line separator", "a\u2028b", R"(a\u2028b)"},
      {"paragraph separator", "\u2029", R"(\u2029)"},
      {"U+2027 and U+202A stay", "\u2027\u202a", "\u2027\u202a"},
      {"two-byte", "caf\u00e9 \u00fc\u00df", "caf\u00e9 \u00fc\u00df"},
      {"three-byte", "\u20ac \u4e2d\u6587", "\u20ac \u4e2d\u6587"},
      {"four-byte", "\U0001F600", "\U0001F600"},
      {"U+0080 and U+07FF", "\u0080\u07ff", "\u0080\u07ff"},
      {"U+0800 and U+FFFF", "\u0800\uffff", "\u0800\uffff"},
      {"U+D7FF and U+E000", "\ud7ff\ue000", "\ud7ff\ue000"},
      {"U+10000 and U+10FFFF", "\U00010000\U0010FFFF", "\U00010000\U0010FFFF"},
      {"valid U+FFFD stays", "\ufffd", "\ufffd"},
      {"escapes and text mixed",
       "Write-Host \"\u00fcber\" > C:\\out.txt\r\n\tExit 1 & 2\x1b",
       R"(Write-Host \")"
       "\u00fcber"
       R"(\" \u003e C:\\out.txt\r\n\tExit 1 \u0026 2\u001b)"},
  };
  for (const TextCase& tc : cases) CheckText(tc);
}

TEST(JSONLineTest, InvalidUTF8IsReplacedByteByByte) {
  const TextCase cases[] = {
      {"byte FF",
       "a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"byte FE", "\xFE", "\uFFFD"},
      {"stray continuation", "\x80", "\uFFFD"},
      {"two stray continuations", "\xBF\x80", "\uFFFD\uFFFD"},
      {"lead byte C0 (over-long)", "\xC0\x80", "\uFFFD\uFFFD"},
      {"lead byte C1 (over-long)", "\xC1\xBF", "\uFFFD\uFFFD"},
      {"over-long three bytes", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"over-long four bytes", "\xF0\x80\x80\xAF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"over-long U+FFFF as four bytes", "\xF0\x8F\xBF\xBF",
       "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"surrogate D800", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"surrogate DFFF", "\xED\xBF\xBF", "\uFFFD\uFFFD\uFFFD"},
      {"U+110000", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte F5", "\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte F8", "\xF8\x88\x80\x80\x80",
       "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut off two-byte at end", "a\xC3", "a\uFFFD"},
      {"cut off three-byte at end", "\xE2\x82", "\uFFFD\uFFFD"},
      {"cut off four-byte at end", "\xF0\x9F\x98", "\uFFFD\uFFFD\uFFFD"},
      {"cut off by ASCII",
       "\xE2\x82"
       "A",
       "\uFFFD\uFFFD"
       "A"},
      {"cut off by a new lead", "\xE2\xC3\xA9", "\uFFFD\u00e9"},
      {"cut off line separator", "\xE2\x80<", "\uFFFD\uFFFD\\u003c"},
      {"between escapes", "<\xFF>", "\\u003c\uFFFD\\u003e"},
      {"after valid text", "\u00e9\xFF\u00e9", "\u00e9\uFFFD\u00e9"},
  };
  for (const TextCase& tc : cases) CheckText(tc);
}

// Text goes in blocks of sixteen bytes, and what is left (or a whole short
// text) is read with overlapping loads whose shape depends on its length:
// put every byte value at every position of texts of every length up to
// just over two blocks.
TEST(JSONLineTest, EveryByteAtEveryPosition) {
  for (int b = 0; b < 256; ++b) {
    for (std::size_t len = 1; len <= 33; ++len) {
      for (std::size_t pos = 0; pos < len; ++pos) {
        std::string in(len, 'x');
        in[pos] = static_cast<char>(b);
        ASSERT_EQ(Line(WithHost(in)), MinimalLineWithHost(Reference(in)))
            << "byte " << b << " at " << pos << " of " << len;
      }
    }
  }
}

// Blocks with non-ASCII text are checked as a whole: put characters, escapes
// and broken sequences at every byte offset of text made of two- and
// three-byte characters, cutting through them too.
TEST(JSONLineTest, EveryPieceAtEveryOffsetOfNonASCIIText) {
  const std::string_view pieces[] = {"\u2028",
                                     "\u2029",
                                     "\xFF",
                                     "\x80",
                                     "\xE2\x80",
                                     "\xC3",
                                     "\xF0\x9F\x98\x80",
                                     "\xED\xA0\x80",
                                     "<",
                                     "\"",
                                     "\n",
                                     "\u20ac",
                                     "\u2014",
                                     "\u00e9",
                                     "a",
                                     "\xE2\x80\xA8\xE2\x80\xA9"};
  const std::string base =
      "\u0434\u0430\u043d\u043d\u044b\u0435 \u2014 "
      "\u0447\u0442\u0435\u043d\u0438\u0435 "
      "\u4e2d\u6587\u00e9\u00e8\u0444\u0430\u0439\u043b\u0430 "
      "\u043f\u0443\u0442\u044c";
  for (const std::string_view piece : pieces) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      for (const std::string& in :
           {base.substr(0, at) + std::string(piece) + base.substr(at),
            base.substr(0, at) + std::string(piece) + base + base}) {
        ASSERT_EQ(Line(WithHost(in)), MinimalLineWithHost(Reference(in)))
            << "piece " << Hex(piece) << "at " << at << ": " << Hex(in);
      }
    }
  }
}

// Random texts built from pieces that matter, compared with the reference
// and read back by a JSON parser.
std::string RandomText(std::mt19937& rng) {
  static const std::string_view kPieces[] = {
      "a",
      "Get-Process",
      " ",
      "\"",
      "\\",
      "<",
      ">",
      "&",
      "/",
      "\x7f",
      "\n",
      "\r\n",
      "\t",
      "\x01",
      "\x1f",
      std::string_view("\0", 1),
      "\u00e9",
      "\u20ac",
      "\U0001F600",
      "\u2028",
      "\u2029",
      "\ufffd",
      "\xFF",
      "\x80",
      "\xC3",
      "\xE2\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF0\x9F\x98",
      "0123456789abcdef",
  };
  std::uniform_int_distribution<std::size_t> count(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s;
  for (std::size_t n = count(rng); n > 0; --n) {
    if (rng() % 8 == 0) {
      s += static_cast<char>(byte(rng));
    } else {
      s += kPieces[pick(rng)];
    }
  }
  return s;
}

TEST(JSONLineTest, RandomTextMatchesReferenceAndParses) {
  std::mt19937 rng(20250314);
  for (int i = 0; i < 5000; ++i) {
    Event ev = Minimal();
    ev.Host = RandomText(rng);
    ev.Command.emplace();
    ev.Command->Line = RandomText(rng);
    const std::string line = Line(ev);
    ASSERT_EQ(line, R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":")" +
                        Reference(ev.Host) +
                        R"(","boot_ns":0,"command":{"line":")" +
                        Reference(ev.Command->Line) + "\"}}\n")
        << "host " << Hex(ev.Host) << "line " << Hex(ev.Command->Line);
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(j["host"].get<std::string>(), Reference(ev.Host, false));
    EXPECT_EQ(j["command"]["line"].get<std::string>(),
              Reference(ev.Command->Line, false));
  }
}

// Long texts, including the most growth per byte that text can have.
// ---- The two escapers -------------------------------------------------------

// What an escaper writes for `text`.
std::string Escaped(char* (*escaper)(char*, std::string_view),
                    std::string_view text) {
  std::string out(text.size() * 6 + escape::kSlack, '\0');
  out.resize(static_cast<std::size_t>(escaper(out.data(), text) - out.data()));
  return out;
}

// The line's texts go through the wide escaper on processors that have it
// and through the portable one elsewhere; the tests above see only the one
// this machine picks. Hold the two against each other where their block
// boundaries cut: single bytes, byte pairs and multi-byte characters (valid
// or not) at every offset around the ends of 16- and 32-byte blocks, in
// ASCII text and in text of two-byte characters.
TEST(JSONLineEscapeTest, WideMatchesPortable) {
  if (!escape::HaveWide()) GTEST_SKIP() << "no AVX2 on this processor";
  auto same = [](const std::string& in) {
    ASSERT_EQ(Hex(Escaped(escape::Wide, in)),
              Hex(Escaped(escape::Portable, in)))
        << "text " << Hex(in);
  };
  const std::string fillers[] = {std::string(80, 'x'), []() {
                                   std::string t;
                                   while (t.size() < 80) t += "\xD0\xB6";
                                   return t;
                                 }()};
  for (const std::string& filler : fillers) {
    for (std::size_t len = 1; len <= 70; ++len) {
      for (std::size_t pos = 0; pos < len; ++pos) {
        for (int b = 0; b < 256; ++b) {
          std::string in = filler.substr(0, len);
          in[pos] = static_cast<char>(b);
          same(in);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
    for (std::size_t pos = 28; pos <= 33; ++pos) {
      for (int b1 = 0x80; b1 < 256; ++b1) {
        for (int b2 = 0; b2 < 256; ++b2) {
          std::string in = filler.substr(0, 70);
          in[pos] = static_cast<char>(b1);
          in[pos + 1] = static_cast<char>(b2);
          same(in);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
    // Three- and four-byte leads with every second byte, then continuation
    // bytes or not.
    for (std::size_t pos = 27; pos <= 33; ++pos) {
      for (int lead = 0xE0; lead < 256; ++lead) {
        for (int second = 0x70; second < 0xD0; ++second) {
          for (const char* rest :
               {"\x80\x80", "\xBF\xBF", "\x80x", "\xA8\xA9"}) {
            std::string in = filler.substr(0, 70);
            in.replace(pos, 4,
                       std::string{static_cast<char>(lead),
                                   static_cast<char>(second)} +
                           rest);
            same(in);
            if (::testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
  std::mt19937 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    while (in.size() < 200) in += RandomText(rng);
    same(in);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(JSONLineTest, LongTexts) {
  std::mt19937 rng(7);
  std::string mixed;
  while (mixed.size() < (1u << 20)) mixed += RandomText(rng);
  const std::string texts[] = {
      mixed,
      std::string(100000, '\x01'),
      std::string(100000, '<'),
      [] {
        std::string s;
        for (int i = 0; i < 30000; ++i) s += "\u2028";
        return s;
      }(),
      std::string(100000, '\xFF'),
      std::string(100001, 'a'),
  };
  for (const std::string& t : texts) {
    const std::string line = Line(WithHost(t));
    ASSERT_EQ(line, MinimalLineWithHost(Reference(t)))
        << "text of " << t.size() << " bytes starting " << Hex(t.substr(0, 8));
  }
}

// ---- Time
// ---------------------------------------------------------------------

constexpr std::int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
// An exclusive bound: the last second that can be written is the one before it.
constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
// The moment used by most time cases; its text is repeated in their expected values, so the two
// must change together.
constexpr std::int64_t kExample = 1741944413;      // 2025-03-14T09:26:53Z

struct TimeCase {
  const char* name;
  base::Time time;
  // Only the time text; the loop puts the rest of the minimal line around it.
  const char* want;
};

// The date and clock show local time, after the offset is added, and the year limits apply to
// that. For example, an offset of 19815 s moves 09:26:53 to 14:57:08, with its 15 s included, but
// the zone is cut to +05:30. For -00:30 the sign must come from the whole offset, since its hour
// part is 0. Year 1 starts 366 days after year 0, which is a leap year.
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
  // Keep this a plain loop in table order. The last cases would show a stale result if a writer
  // reused text from the previous record after comparing only the second or only the zone.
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
  // None of these is 0, which the trimming of zeros below relies on.
  const std::uint32_t firsts[] = {1,   5,    9,        10,        12,
                                  101, 7007, 99999999, 123456789, 100000001};
  // The last step raises scale to 1000000000, which still fits in 32 bits, so the loop ends
  // without wrapping.
  for (std::uint32_t scale = 1; scale <= 100000000; scale *= 10) {
    for (const std::uint32_t first : firsts) {
      // Computed in 64 bits: 123456789 times 100000000 would wrap in 32 bits and could slip under
      // the limit below as a different number.
      const std::uint64_t nanos = std::uint64_t{first} * scale;
      // A full second or more would carry into the seconds, while the expected text is fixed at
      // :53.
      if (nanos >= 1000000000) continue;
      char nine[16];
      // Padding to nine digits keeps the leading zeros: 101 times 1000 gives 000101000, which is
      // trimmed to 000101.
      std::snprintf(nine, sizeof nine, "%09u", static_cast<unsigned>(nanos));
      std::string frac = nine;
      // There is at least one digit other than 0, so the search succeeds and the erase removes
      // just the zeros after it.
      frac.erase(frac.find_last_not_of('0') + 1);
      Event ev = Minimal();
      ev.Time = {kExample, static_cast<std::uint32_t>(nanos), 0};
      EXPECT_EQ(Line(ev), R"({"kind":"k","time":"2025-03-14T09:26:53.)" + frac +
                              R"(Z","host":"","boot_ns":0})" + "\n")
          << nanos;
    }
  }
}

// The year is judged after the offset and the carried nanoseconds: half an hour before year 10000
// is refused at +01:00, because local time is already in that year. Offsets must stay strictly
// within 24 hours either way. The extreme integers check that such times are refused and do not
// wrap into range: adding the 4 s carried from 4294967295 ns to the largest second would overflow.
TEST(JSONLineTest, TimesThatCannotBeWritten) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Both messages are compared in full, so rewording them in the writer breaks this test.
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
    // A full record, because kind stands before the time in the line: anything already appended
    // when the time is refused must be taken back.
    Event ev = Full();
    ev.Time = tc.time;
    std::string out = "earlier line\n";
    const auto r = AppendJSONLine(out, ev);
    // Stops the test here on success, since reading the error of a result that holds a value is
    // not valid.
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    // After a refusal the buffer holds exactly what it held before, so the caller can go on using
    // it for other records.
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
  // A fixed seed, so the generator yields the same numbers on each run and a failing record can be
  // found again by its index.
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    Event ev = Full();
    // The pointer to the second argument is only good while Args exists, so this loop must stay
    // ahead of the reset below. The text put between the random parts guarantees line feeds and a
    // carriage return in each of these fields.
    for (std::string* s : {&ev.Kind, &ev.Host, &ev.SessionID, &ev.Process->Comm,
                           &ev.Exec->Filename, &(*ev.Exec->Args)[1],
                           &ev.Command->Line, &ev.Login->User}) {
      *s = RandomText(rng) + "\n\r\n" + RandomText(rng);
    }
    // Every other record has no arguments, so the null form is tested along with the array.
    if (i % 2 == 0) ev.Exec->Args.reset();
    // Between 0 and 6 line feed bytes, which covers empty data and each Base64 remainder; none may
    // reach the line raw.
    ev.TLS->Data = std::vector<std::uint8_t>(i % 7, '\n');
    // Below one second, so nothing carries.
    ev.Time.nanos = static_cast<std::uint32_t>(rng() % 1000000000);
    batch.push_back(std::move(ev));
  }
  std::string all;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::string line = Line(batch[i]);
    // Must stop on an empty line, because back() and end() - 1 below need at least one byte.
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "record " << i;
    EXPECT_EQ(line.back(), '\n') << "record " << i;
    // Leaves out the closing line feed. The cast matters where char is signed: bytes of 0x80 and
    // above would be negative there and count as below 0x20.
    EXPECT_TRUE(std::none_of(
        line.begin(), line.end() - 1,
        [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        << "record " << i;
    // With exceptions turned off, the parser reports bad input as a discarded value. It also
    // rejects invalid UTF-8, so this checks the replacement of bad bytes in the random texts.
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded())
        << "record " << i << ": " << line;
    // The same records also go into one shared buffer, as a log would hold them.
    ASSERT_TRUE(AppendJSONLine(all, batch[i]));
  }
  // One line feed per record over the whole buffer, so splitting it at line feeds gives back as
  // many lines as there were records.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'),
            static_cast<std::ptrdiff_t>(batch.size()));
}

}  // namespace
}  // namespace sorix::sink
