// Fuzz target: the JSON line of any event record.
//
// Every line that is written must parse as one JSON object with a
// reference parser, end in its only line feed, hold no raw control byte,
// escape exactly what the agent's lines escape and in the one form they use,
// and give back every text: valid UTF-8 as it was, each byte of an invalid
// sequence as U+FFFD. Numbers, the time (against std::chrono's calendar),
// optional members and Base64 data are checked too. A record that is
// refused must be refused for its time alone and leave the buffer as it was.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/event/event.h"
#include "agent/internal/sink/jsonline/jsonline.h"
#include "fuzz/utf8.h"

namespace {

using sorix::event::Event;
using json = nlohmann::json;

[[noreturn]] void Fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "jsonline: %s\nline: %.*s\n", what,
               static_cast<int>(line.size()), line.data());
  std::abort();
}

void Check(bool ok, const char* what, std::string_view line) {
  if (!ok) Fail(what, line);
}

// What a text reads as once written: each byte of an invalid sequence
// becomes U+FFFD.
std::string Valid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sorix::fuzz::Utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Escapes may stand only where a raw byte could not, and only in one form:
// the short forms for \b \t \n \f \r " and \, \u00xx (lower case) for other
// control bytes and for < > &, and \u2028 and \u2029.
void CheckEscapes(std::string_view line) {
  Check(!line.empty() && line.back() == '\n', "no closing line feed", line);
  const std::string_view body = line.substr(0, line.size() - 1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    Check(c >= 0x20, "raw control byte", line);
    Check(c != '<' && c != '>' && c != '&', "raw < > or &", line);
    Check(body.substr(i, 3) != "\xE2\x80\xA8" &&
              body.substr(i, 3) != "\xE2\x80\xA9",
          "raw U+2028 or U+2029", line);
    if (c != '\\') continue;
    Check(i + 1 < body.size(), "backslash at the end", line);
    const char e = body[i + 1];
    if (std::string_view("btnfr\"\\").find(e) != std::string_view::npos) {
      ++i;
      continue;
    }
    Check(e == 'u' && i + 6 <= body.size(), "unknown escape", line);
    const std::string_view hex = body.substr(i + 2, 4);
    const bool line28 = hex == "2028" || hex == "2029";
    bool low = hex.substr(0, 2) == "00";
    unsigned v = 0;
    for (char h : hex.substr(2)) {
      low = low && ((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'));
      v = v * 16 + (h <= '9' ? h - '0' : h - 'a' + 10);
    }
    const bool needed = low && ((v < 0x20 && v != '\b' && v != '\t' &&
                                 v != '\n' && v != '\f' && v != '\r') ||
                                v == '<' || v == '>' || v == '&');
    Check(line28 || needed, "escape of a byte that needs none", line);
    i += 5;
  }
}

void CheckText(const json& obj, const char* key, std::string_view want,
               std::string_view line) {
  Check(obj.contains(key) && obj[key].is_string(), "text missing", line);
  Check(obj[key].get<std::string>() == Valid(want), "text changed", line);
}

void CheckText(const json& j, std::string_view want, std::string_view line) {
  Check(j.is_string(), "text is not a JSON string", line);
  Check(j.get<std::string>() == Valid(want), "text changed", line);
}

// A member present exactly when the record has it, with that text.
void CheckOptionalText(const json& obj, const char* key, std::string_view want,
                       std::string_view line) {
  if (want.empty()) {
    Check(!obj.contains(key), "empty optional text written", line);
  } else {
    Check(obj.contains(key), "optional text missing", line);
    CheckText(obj, key, want, line);
  }
}

void CheckNumber(const json& obj, const char* key, std::uint64_t want,
                 std::string_view line) {
  Check(obj.contains(key) && obj[key].is_number_unsigned() &&
            obj[key].get<std::uint64_t>() == want,
        "number changed", line);
}

void CheckOptionalNumber(const json& obj, const char* key, std::uint64_t want,
                         std::string_view line) {
  if (want == 0) {
    Check(!obj.contains(key), "zero optional number written", line);
  } else {
    CheckNumber(obj, key, want, line);
  }
}

std::string Base64(const std::vector<std::uint8_t>& d) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < d.size(); i += 3) {
    std::uint32_t v = std::uint32_t{d[i]} << 16;
    if (i + 1 < d.size()) v |= std::uint32_t{d[i + 1]} << 8;
    if (i + 2 < d.size()) v |= d[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < d.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < d.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string Two(long v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02ld", v);
  return buf;
}

// The RFC 3339 text of `t` from std::chrono's calendar, or "" when its year
// or zone cannot be written.
std::string TimeText(const sorix::base::Time& t) {
  using namespace std::chrono;
  if (t.offsetSeconds <= -86400 || t.offsetSeconds >= 86400) return "";
  // Years 0 to 9999 only; chrono's days hold them with room to spare.
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00
  constexpr std::int64_t kEnd = 253402300800;    // 10000-01-01T00:00:00
  // The nanoseconds add at most 4 s and the offset less than a day: a time
  // this far out stays out, and the sums below cannot overflow.
  constexpr std::int64_t kMargin = 2 * 86400;
  if (t.unixSeconds < kFirst - kMargin || t.unixSeconds >= kEnd + kMargin) {
    return "";
  }
  std::int64_t secs = t.unixSeconds;
  secs += t.nanos / 1000000000u;
  const std::uint32_t nanos = t.nanos % 1000000000u;
  secs += t.offsetSeconds;
  if (secs < kFirst || secs >= kEnd) return "";
  const auto s = static_cast<long long>(secs);
  const sys_days day = floor<days>(sys_seconds(seconds(s)));
  const year_month_day ymd(day);
  const long inDay =
      static_cast<long>(s - day.time_since_epoch().count() * 86400LL);
  char buf[64];
  std::snprintf(
      buf, sizeof buf, "%04d-%s-%sT%s:%s:%s", static_cast<int>(ymd.year()),
      Two(static_cast<unsigned>(ymd.month())).c_str(),
      Two(static_cast<unsigned>(ymd.day())).c_str(), Two(inDay / 3600).c_str(),
      Two(inDay / 60 % 60).c_str(), Two(inDay % 60).c_str());
  std::string out = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offsetSeconds == 0) return out + "Z";
  const long minutes = t.offsetSeconds / 60;  // toward zero, as Go does
  out += minutes < 0 ? '-' : '+';
  const long m = minutes < 0 ? -minutes : minutes;
  return out + Two(m / 60) + ":" + Two(m % 60);
}

std::string Text(FuzzedDataProvider& in) {
  return in.ConsumeRandomLengthString(1 << 16);
}

Event MakeEvent(FuzzedDataProvider& in) {
  Event ev;
  ev.Kind = Text(in);
  ev.Host = Text(in);
  ev.SessionID = Text(in);
  ev.BootNanos = in.ConsumeIntegral<std::uint64_t>();
  if (in.ConsumeBool()) {
    ev.Time.unixSeconds = in.ConsumeIntegral<std::int64_t>();
  } else {
    // Mostly near the years the line can hold, to reach their edges.
    ev.Time.unixSeconds = in.ConsumeIntegralInRange<std::int64_t>(
        -62167219200 - 200000, 253402300800 + 200000);
  }
  ev.Time.nanos = in.ConsumeBool()
                      ? in.ConsumeIntegralInRange<std::uint32_t>(0, 999999999)
                      : in.ConsumeIntegral<std::uint32_t>();
  ev.Time.offsetSeconds =
      in.ConsumeBool() ? in.ConsumeIntegral<std::int32_t>()
                       : in.ConsumeIntegralInRange<std::int32_t>(-90000, 90000);

  const auto parts = in.ConsumeIntegral<std::uint8_t>();
  if (parts & 1) {
    auto& p = ev.Process.emplace();
    p.PID = in.ConsumeIntegral<std::uint32_t>();
    p.PPID = in.ConsumeIntegral<std::uint32_t>();
    p.UID = in.ConsumeIntegral<std::uint32_t>();
    p.GID = in.ConsumeIntegral<std::uint32_t>();
    p.SID = in.ConsumeIntegral<std::uint32_t>();
    if (in.ConsumeBool()) p.LoginUID = in.ConsumeIntegral<std::uint32_t>();
    p.Comm = Text(in);
  }
  if (parts & 2) {
    auto& e = ev.Exec.emplace();
    e.Filename = Text(in);
    e.Truncated = in.ConsumeBool();
    if (in.ConsumeBool()) {
      auto& args = e.Args.emplace();
      const auto n = in.ConsumeIntegralInRange<int>(0, 8);
      // An argument is often the program's path again.
      for (int k = 0; k < n; ++k) {
        args.push_back(in.ConsumeBool() ? e.Filename : Text(in));
      }
    }
  }
  if (parts & 4) {
    auto& c = ev.Connect.emplace();
    c.Proto = Text(in);
    c.SrcIP = Text(in);
    c.SrcPort = in.ConsumeIntegral<std::uint16_t>();
    c.DstIP = Text(in);
    c.DstPort = in.ConsumeIntegral<std::uint16_t>();
  }
  if (parts & 8) {
    auto& d = ev.DNS.emplace();
    d.QName = Text(in);
    d.QType = Text(in);
  }
  if (parts & 16) {
    auto& f = ev.File.emplace();
    f.Op = Text(in);
    f.Path = Text(in);
  }
  if (parts & 32) {
    auto& t = ev.TLS.emplace();
    t.Dir = Text(in);
    if (in.ConsumeBool()) {
      const std::string bytes = Text(in);
      t.Data.emplace(bytes.begin(), bytes.end());
    }
  }
  if (parts & 64) {
    auto& l = ev.Login.emplace();
    l.Method = Text(in);
    l.User = Text(in);
    l.SourceIP = Text(in);
    l.Conn = Text(in);
    l.Success = in.ConsumeBool();
  }
  if (parts & 128) {
    auto& c = ev.Command.emplace();
    c.TTY = Text(in);
    c.Line = in.ConsumeRemainingBytesAsString();
  }
  return ev;
}

void CheckRecord(const json& j, const Event& ev, std::string_view line) {
  CheckText(j, "kind", ev.Kind, line);
  CheckText(j, "time", TimeText(ev.Time), line);
  CheckText(j, "host", ev.Host, line);
  CheckNumber(j, "boot_ns", ev.BootNanos, line);
  CheckOptionalText(j, "session_id", ev.SessionID, line);

  Check(j.contains("process") == ev.Process.has_value(), "process", line);
  if (ev.Process) {
    const json& p = j["process"];
    CheckNumber(p, "pid", ev.Process->PID, line);
    CheckNumber(p, "ppid", ev.Process->PPID, line);
    CheckNumber(p, "uid", ev.Process->UID, line);
    CheckOptionalNumber(p, "gid", ev.Process->GID, line);
    CheckOptionalNumber(p, "sid", ev.Process->SID, line);
    CheckText(p, "comm", ev.Process->Comm, line);
    Check(p.contains("login_uid") == ev.Process->LoginUID.has_value(),
          "login_uid", line);
    if (ev.Process->LoginUID) {
      CheckNumber(p, "login_uid", *ev.Process->LoginUID, line);
    }
  }
  Check(j.contains("exec") == ev.Exec.has_value(), "exec", line);
  if (ev.Exec) {
    const json& e = j["exec"];
    CheckText(e, "filename", ev.Exec->Filename, line);
    if (!ev.Exec->Args) {
      Check(e.contains("args") && e["args"].is_null(), "absent args not null",
            line);
    } else {
      Check(e.contains("args") && e["args"].is_array() &&
                e["args"].size() == ev.Exec->Args->size(),
            "args", line);
      for (std::size_t k = 0; k < ev.Exec->Args->size(); ++k) {
        CheckText(e["args"][k], (*ev.Exec->Args)[k], line);
      }
    }
    Check(e.contains("truncated") == ev.Exec->Truncated, "truncated", line);
  }
  Check(j.contains("connect") == ev.Connect.has_value(), "connect", line);
  if (ev.Connect) {
    const json& c = j["connect"];
    CheckText(c, "proto", ev.Connect->Proto, line);
    CheckOptionalText(c, "src_ip", ev.Connect->SrcIP, line);
    CheckOptionalNumber(c, "src_port", ev.Connect->SrcPort, line);
    CheckText(c, "dst_ip", ev.Connect->DstIP, line);
    CheckNumber(c, "dst_port", ev.Connect->DstPort, line);
  }
  Check(j.contains("dns") == ev.DNS.has_value(), "dns", line);
  if (ev.DNS) {
    CheckText(j["dns"], "qname", ev.DNS->QName, line);
    CheckOptionalText(j["dns"], "qtype", ev.DNS->QType, line);
  }
  Check(j.contains("command") == ev.Command.has_value(), "command", line);
  if (ev.Command) {
    CheckText(j["command"], "line", ev.Command->Line, line);
    CheckOptionalText(j["command"], "tty", ev.Command->TTY, line);
  }
  Check(j.contains("file") == ev.File.has_value(), "file", line);
  if (ev.File) {
    CheckText(j["file"], "op", ev.File->Op, line);
    CheckText(j["file"], "path", ev.File->Path, line);
  }
  Check(j.contains("tls") == ev.TLS.has_value(), "tls", line);
  if (ev.TLS) {
    CheckText(j["tls"], "dir", ev.TLS->Dir, line);
    if (!ev.TLS->Data) {
      Check(j["tls"].contains("data") && j["tls"]["data"].is_null(),
            "absent data not null", line);
    } else {
      CheckText(j["tls"], "data", Base64(*ev.TLS->Data), line);
    }
  }
  Check(j.contains("login") == ev.Login.has_value(), "login", line);
  if (ev.Login) {
    const json& l = j["login"];
    CheckOptionalText(l, "method", ev.Login->Method, line);
    CheckOptionalText(l, "user", ev.Login->User, line);
    CheckOptionalText(l, "source_ip", ev.Login->SourceIP, line);
    CheckOptionalText(l, "conn", ev.Login->Conn, line);
    Check(l.contains("success") && l["success"].is_boolean() &&
              l["success"].get<bool>() == ev.Login->Success,
          "success", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string prefix = in.ConsumeRandomLengthString(8);
  const Event ev = MakeEvent(in);

  std::string out = prefix;
  const auto ok = sorix::sink::AppendJSONLine(out, ev);
  const std::string want = TimeText(ev.Time);
  if (!ok) {
    Check(want.empty(), "a writable time was refused", out);
    Check(out == prefix, "a refused record changed the buffer", out);
    return 0;
  }
  Check(!want.empty(), "an unwritable time was written", out);
  Check(out.compare(0, prefix.size(), prefix) == 0, "the prefix changed", out);
  const std::string_view line = std::string_view(out).substr(prefix.size());
  Check(line.find('\n') == line.size() - 1, "line feed inside the line", line);
  CheckEscapes(line);
  const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
  Check(j.is_object(), "not one JSON object", line);
  CheckRecord(j, ev, line);
  return 0;
}
