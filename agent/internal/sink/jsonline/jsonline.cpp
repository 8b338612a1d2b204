#include "agent/internal/sink/jsonline/jsonline.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/time.h"
#include "agent/internal/base/utf.h"

// The line is appended to `out` piece by piece. The one check that can fail,
// the time's, runs before anything is appended, so a refused record leaves
// `out` as it was.

namespace sorix::sink {
namespace {

// ---- Text -----------------------------------------------------------------

// Whether each byte is written as it is: ASCII other than the control
// bytes, the quotation mark, the backslash and < > & (escaped so that a
// line can sit in HTML). Bytes from 0x80 on are looked at as UTF-8.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, sizeof u);
    }
  }
}

// `s` as the inside of a JSON string: the escapes above, U+2028 and U+2029
// as \u2028 and \u2029, every other well-formed character as its UTF-8, and
// U+FFFD for each byte where no well-formed sequence starts. Runs of bytes
// that stay as they are go in one append.
void AppendText(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* done = p;  // [s.data(), done) is written
  while (p != end) {
    while (p != end && kPlainBytes[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    std::size_t size = 1;
    if (b >= 0x80) {
      const base::Utf8Char c = base::DecodeUtf8({p, end});
      if (c.size != 0 && c.code != 0x2028 && c.code != 0x2029) {
        p += c.size;
        continue;
      }
      out.append(done, static_cast<std::size_t>(p - done));
      if (c.size == 0) {
        out.append(base::kReplacementUtf8);
      } else {
        out.append(c.code == 0x2028 ? "\\u2028" : "\\u2029");
        size = c.size;
      }
    } else {
      out.append(done, static_cast<std::size_t>(p - done));
      AppendEscape(out, b);
    }
    p += size;
    done = p;
  }
  out.append(done, static_cast<std::size_t>(end - done));
}

// ---- Numbers and data -----------------------------------------------------

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 |
                            std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = data.size() - i;
  if (left == 0) return;
  const std::uint32_t v = std::uint32_t{data[i]} << 16 |
                          (left == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
  out += kAlphabet[v >> 18];
  out += kAlphabet[v >> 12 & 63];
  out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
  out += '=';
}

// ---- Time -----------------------------------------------------------------

// A time that the RFC 3339 form can hold, broken into what is written.
struct LineTime {
  base::CivilTime civil;
  std::uint32_t nanos;
  std::int32_t offsetSeconds;
};

// Fails for a year outside 0 to 9999 or a zone offset of 24 hours or more.
base::Result<LineTime> CheckTime(const base::Time& t) {
  constexpr std::int64_t kDay = 86400;
  if (t.offsetSeconds <= -kDay || t.offsetSeconds >= kDay) {
    return base::Fail("sink: time zone hour outside of range [0,23]");
  }
  std::int64_t secs = t.unixSeconds;
  std::uint32_t nanos = t.nanos;
  if (nanos >= 1000000000) {
    // Not a normalised Time: carry the whole seconds into the seconds. Any
    // seconds value this close to the int64 end is far out of range.
    if (secs > std::numeric_limits<std::int64_t>::max() - 5) {
      return base::Fail("sink: time year outside of range [0,9999]");
    }
    secs += nanos / 1000000000;
    nanos %= 1000000000;
  }
  const base::CivilTime civil =
      base::ToCivil(base::Time{secs, nanos, t.offsetSeconds});
  if (civil.year < 0 || civil.year > 9999) {
    return base::Fail("sink: time year outside of range [0,9999]");
  }
  return LineTime{civil, nanos, t.offsetSeconds};
}

// Writes `digits` decimal digits of `v`, with leading zeros, at `w`; gives
// the end.
char* PutDigits(char* w, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i, v /= 10) {
    w[i] = static_cast<char>('0' + v % 10);
  }
  return w + digits;
}

void AppendTime(std::string& out, const LineTime& t) {
  const base::CivilTime& c = t.civil;
  char buf[48];  // 35 at most
  char* w = PutDigits(buf, static_cast<std::uint32_t>(c.year), 4);
  *w++ = '-';
  w = PutDigits(w, static_cast<std::uint32_t>(c.month), 2);
  *w++ = '-';
  w = PutDigits(w, static_cast<std::uint32_t>(c.day), 2);
  *w++ = 'T';
  w = PutDigits(w, static_cast<std::uint32_t>(c.hour), 2);
  *w++ = ':';
  w = PutDigits(w, static_cast<std::uint32_t>(c.minute), 2);
  *w++ = ':';
  w = PutDigits(w, static_cast<std::uint32_t>(c.second), 2);
  if (t.nanos != 0) {
    // Nine digits without their trailing zeros; at least one stays.
    std::uint32_t nanos = t.nanos;
    int digits = 9;
    for (; nanos % 10 == 0; nanos /= 10) --digits;
    *w++ = '.';
    w = PutDigits(w, nanos, digits);
  }
  if (t.offsetSeconds == 0) {
    *w++ = 'Z';
  } else {
    // Whole minutes of the offset, truncated toward zero.
    const std::int32_t minutes = t.offsetSeconds / 60;
    *w++ = minutes < 0 ? '-' : '+';
    const auto m = static_cast<std::uint32_t>(minutes < 0 ? -minutes : minutes);
    w = PutDigits(w, m / 60, 2);
    *w++ = ':';
    w = PutDigits(w, m % 60, 2);
  }
  out.append(buf, static_cast<std::size_t>(w - buf));
}

// ---- The record -----------------------------------------------------------

// `,"key":"text"`, the key given with its punctuation.
void AppendTextMember(std::string& out, std::string_view key,
                      std::string_view text) {
  out += key;
  AppendText(out, text);
  out += '"';
}

void AppendProcess(std::string& out, const event::Process& p) {
  out += ",\"process\":{\"pid\":";
  AppendUint(out, p.PID);
  out += ",\"ppid\":";
  AppendUint(out, p.PPID);
  out += ",\"uid\":";
  AppendUint(out, p.UID);
  if (p.GID != 0) {
    out += ",\"gid\":";
    AppendUint(out, p.GID);
  }
  AppendTextMember(out, ",\"comm\":\"", p.Comm);
  if (p.SID != 0) {
    out += ",\"sid\":";
    AppendUint(out, p.SID);
  }
  if (p.LoginUID) {
    out += ",\"login_uid\":";
    AppendUint(out, *p.LoginUID);
  }
  out += '}';
}

void AppendExec(std::string& out, const event::Exec& e) {
  AppendTextMember(out, ",\"exec\":{\"filename\":\"", e.Filename);
  out += ",\"args\":";
  if (!e.Args) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < e.Args->size(); ++i) {
      if (i > 0) out += ',';
      out += '"';
      AppendText(out, (*e.Args)[i]);
      out += '"';
    }
    out += ']';
  }
  if (e.Truncated) out += ",\"truncated\":true";
  out += '}';
}

void AppendConnect(std::string& out, const event::Connect& c) {
  AppendTextMember(out, ",\"connect\":{\"proto\":\"", c.Proto);
  if (!c.SrcIP.empty()) AppendTextMember(out, ",\"src_ip\":\"", c.SrcIP);
  if (c.SrcPort != 0) {
    out += ",\"src_port\":";
    AppendUint(out, c.SrcPort);
  }
  AppendTextMember(out, ",\"dst_ip\":\"", c.DstIP);
  out += ",\"dst_port\":";
  AppendUint(out, c.DstPort);
  out += '}';
}

void AppendDNS(std::string& out, const event::DNS& d) {
  AppendTextMember(out, ",\"dns\":{\"qname\":\"", d.QName);
  if (!d.QType.empty()) AppendTextMember(out, ",\"qtype\":\"", d.QType);
  out += '}';
}

void AppendCommand(std::string& out, const event::Command& c) {
  AppendTextMember(out, ",\"command\":{\"line\":\"", c.Line);
  if (!c.TTY.empty()) AppendTextMember(out, ",\"tty\":\"", c.TTY);
  out += '}';
}

void AppendFile(std::string& out, const event::File& f) {
  AppendTextMember(out, ",\"file\":{\"op\":\"", f.Op);
  AppendTextMember(out, ",\"path\":\"", f.Path);
  out += '}';
}

void AppendTLS(std::string& out, const event::TLS& t) {
  AppendTextMember(out, ",\"tls\":{\"dir\":\"", t.Dir);
  out += ",\"data\":";
  if (!t.Data) {
    out += "null";
  } else {
    out += '"';
    AppendBase64(out, *t.Data);
    out += '"';
  }
  out += '}';
}

void AppendLogin(std::string& out, const event::Login& l) {
  out += ",\"login\":{";
  // "success" is always written, so every optional member before it can
  // carry its own trailing comma.
  const auto optional = [&](std::string_view key, const std::string& text) {
    if (text.empty()) return;
    AppendTextMember(out, key, text);
    out += ',';
  };
  optional("\"method\":\"", l.Method);
  optional("\"user\":\"", l.User);
  optional("\"source_ip\":\"", l.SourceIP);
  optional("\"conn\":\"", l.Conn);
  out += "\"success\":";
  out += l.Success ? "true" : "false";
  out += '}';
}

}  // namespace

base::Result<void> AppendJSONLine(std::string& out, const event::Event& ev) {
  auto time = CheckTime(ev.Time);
  if (!time) return base::Fail(std::move(time).error());
  AppendTextMember(out, "{\"kind\":\"", ev.Kind);
  out += ",\"time\":\"";
  AppendTime(out, *time);
  AppendTextMember(out, "\",\"host\":\"", ev.Host);
  out += ",\"boot_ns\":";
  AppendUint(out, ev.BootNanos);
  if (!ev.SessionID.empty()) {
    AppendTextMember(out, ",\"session_id\":\"", ev.SessionID);
  }
  if (ev.Process) AppendProcess(out, *ev.Process);
  if (ev.Exec) AppendExec(out, *ev.Exec);
  if (ev.Connect) AppendConnect(out, *ev.Connect);
  if (ev.DNS) AppendDNS(out, *ev.DNS);
  if (ev.Command) AppendCommand(out, *ev.Command);
  if (ev.File) AppendFile(out, *ev.File);
  if (ev.TLS) AppendTLS(out, *ev.TLS);
  if (ev.Login) AppendLogin(out, *ev.Login);
  out += "}\n";
  return {};
}

}  // namespace sorix::sink
