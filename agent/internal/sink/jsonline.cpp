#include "agent/internal/sink/jsonline.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/time.h"

// How the line is built: the encoder first adds up an upper bound of the
// line's length (every text byte can grow to at most six bytes, "\u001b"),
// grows `out` once with resize_and_overwrite (no zero fill), writes through a
// raw pointer and trims to the bytes written. All checks that can fail (the
// time) run before `out` is touched, so a failed record leaves it unchanged.
//
// Text is copied eight bytes at a time: each word is stored to the output
// unconditionally and a SWAR test finds the first byte in it that needs a
// closer look (a control byte, " & < > \, or any byte >= 0x80). The output
// pointer then advances by the clean prefix only. These stores may write up
// to eight bytes beyond the end of the text's own output; the bound keeps
// kSlack bytes of room for that at the end of the line.

namespace sorix::sink {
namespace {

using UChar = unsigned char;

// Room for everything in a line apart from its text and Data bytes: every
// key and punctuation mark of a record with all sub-records present (about
// 400 bytes), 14 numbers of up to 20 digits, the longest time (35 bytes),
// the line feed, and the slack for over-wide stores.
constexpr std::size_t kSlack = 16;
constexpr std::size_t kFixedBound = 1024;
// The most bytes one text byte becomes: a control byte as \u00xx.
constexpr std::size_t kMaxEscapeGrowth = 6;

// ---- Escaping -------------------------------------------------------------

struct AsciiEscape {
  char text[7];  // the escape sequence, or the byte itself
  std::uint8_t len;
};

constexpr std::array<AsciiEscape, 128> MakeAsciiEscapes() {
  std::array<AsciiEscape, 128> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 128; ++c) {
    AsciiEscape& e = t[c];
    auto set = [&e](std::string_view s) {
      for (std::size_t i = 0; i < s.size(); ++i) e.text[i] = s[i];
      e.len = static_cast<std::uint8_t>(s.size());
    };
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      set(std::string_view(u, 6));
    } else {
      const char self[] = {static_cast<char>(c)};
      set(std::string_view(self, 1));
    }
  }
  t['"'] = {"\\\"", 2};
  t['\\'] = {"\\\\", 2};
  t['\b'] = {"\\b", 2};
  t['\t'] = {"\\t", 2};
  t['\n'] = {"\\n", 2};
  t['\f'] = {"\\f", 2};
  t['\r'] = {"\\r", 2};
  return t;
}
constexpr std::array<AsciiEscape, 128> kAsciiEscapes = MakeAsciiEscapes();

// 1 for a byte that the plain copy must stop at.
constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' ||
           c == '>' || c == '&';
  }
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `x` (read as little-endian) that is special;
// bits above the lowest set one may be false positives (borrows), the lowest
// one is exact.
inline std::uint64_t SpecialMask(std::uint64_t x) {
  // Bytes below 0x20 (the borrow trick counts only bytes < 0x80 here).
  std::uint64_t m = (x - kOnes * 0x20) & ~x;
  // " (0x22) and & (0x26): x ^ 0x22 is 0 or 4; clear bit 2, test for zero.
  std::uint64_t y = (x ^ (kOnes * 0x22)) & ~(kOnes * 0x04);
  m |= (y - kOnes) & ~y;
  // < (0x3C) and > (0x3E): x ^ 0x3C is 0 or 2.
  y = (x ^ (kOnes * 0x3C)) & ~(kOnes * 0x02);
  m |= (y - kOnes) & ~y;
  // Backslash.
  y = x ^ (kOnes * 0x5C);
  m |= (y - kOnes) & ~y;
  // Non-ASCII.
  m |= x;
  return m & kHighBits;
}

// Copies the bytes from `s` that need no escaping to `d`, stopping at the
// first byte that does or at `end`.
inline void CopyPlain(const UChar*& s, char*& d, const UChar* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - s >= 8) {
      std::uint64_t x;
      std::memcpy(&x, s, 8);
      std::memcpy(d, &x, 8);
      const std::uint64_t m = SpecialMask(x);
      if (m != 0) {
        const int k = std::countr_zero(m) >> 3;
        s += k;
        d += k;
        return;
      }
      s += 8;
      d += 8;
    }
  }
  while (s < end && !kSpecial[*s]) *d++ = static_cast<char>(*s++);
}

inline bool IsCont(UChar c) { return (c & 0xC0) == 0x80; }

// `s` points at a byte >= 0x80. Copies the valid UTF-8 sequence starting
// there (escaping U+2028 and U+2029), or writes U+FFFD for that one byte.
inline void CopyNonASCII(const UChar*& s, char*& d, const UChar* end) {
  const UChar c = s[0];
  const std::ptrdiff_t n = end - s;
  if (c >= 0xC2 && c <= 0xDF) {
    if (n >= 2 && IsCont(s[1])) {
      d[0] = static_cast<char>(c);
      d[1] = static_cast<char>(s[1]);
      d += 2;
      s += 2;
      return;
    }
  } else if (c >= 0xE0 && c <= 0xEF) {
    // E0 needs A0..BF next (no over-long form), ED needs 80..9F (no
    // surrogates).
    const UChar lo = c == 0xE0 ? 0xA0 : 0x80;
    const UChar hi = c == 0xED ? 0x9F : 0xBF;
    if (n >= 3 && s[1] >= lo && s[1] <= hi && IsCont(s[2])) {
      if (c == 0xE2 && s[1] == 0x80 && (s[2] == 0xA8 || s[2] == 0xA9)) {
        std::memcpy(d, "\\u2028", 6);
        d[5] = s[2] == 0xA8 ? '8' : '9';
        d += 6;
      } else {
        std::memcpy(d, s, 3);
        d += 3;
      }
      s += 3;
      return;
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs 90..BF next (no over-long form), F4 needs 80..8F (nothing
    // above U+10FFFF).
    const UChar lo = c == 0xF0 ? 0x90 : 0x80;
    const UChar hi = c == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && s[1] >= lo && s[1] <= hi && IsCont(s[2]) && IsCont(s[3])) {
      std::memcpy(d, s, 4);
      d += 4;
      s += 4;
      return;
    }
  }
  std::memcpy(d, "\xEF\xBF\xBD", 3);
  d += 3;
  s += 1;
}

char* WriteEscaped(char* d, std::string_view text) {
  const UChar* s = reinterpret_cast<const UChar*>(text.data());
  const UChar* const end = s + text.size();
  for (;;) {
    CopyPlain(s, d, end);
    if (s == end) return d;
    if (*s < 0x80) {
      const AsciiEscape& e = kAsciiEscapes[*s];
      std::memcpy(d, e.text, 6);
      d += e.len;
      ++s;
    } else {
      CopyNonASCII(s, d, end);
    }
  }
}

// ---- Base64 ---------------------------------------------------------------

char* WriteBase64(char* d, const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::uint8_t* s = data.data();
  std::size_t n = data.size();
  for (; n >= 3; n -= 3, s += 3) {
    const std::uint32_t v = (std::uint32_t{s[0]} << 16) |
                            (std::uint32_t{s[1]} << 8) | std::uint32_t{s[2]};
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = kAlphabet[(v >> 6) & 63];
    d[3] = kAlphabet[v & 63];
    d += 4;
  }
  if (n > 0) {
    const std::uint32_t v =
        (std::uint32_t{s[0]} << 16) | (n == 2 ? std::uint32_t{s[1]} << 8 : 0);
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    d[3] = '=';
    d += 4;
  }
  return d;
}

// ---- Time -----------------------------------------------------------------

// A time checked to fit the RFC 3339 form, broken into what is written.
struct TimeText {
  base::CivilTime civil;
  std::uint32_t nanos;
  std::int32_t offsetMinutes;  // signed, truncated toward zero
  bool utc;
};

base::Result<TimeText> CheckTime(const base::Time& t) {
  constexpr std::int64_t kDay = 86400;
  if (t.offsetSeconds <= -kDay || t.offsetSeconds >= kDay) {
    return base::Fail("sink: time zone hour outside of range [0,23]");
  }
  std::int64_t secs = t.unixSeconds;
  std::uint32_t nanos = t.nanos;
  if (nanos >= 1000000000) {
    // Not a normalised Time: carry the whole seconds into unixSeconds.
    // Any seconds value this close to the int64 end is far out of range.
    if (secs > std::numeric_limits<std::int64_t>::max() - 5) {
      return base::Fail("sink: time year outside of range [0,9999]");
    }
    secs += nanos / 1000000000;
    nanos %= 1000000000;
  }
  TimeText tt;
  tt.civil = base::ToCivil(base::Time{secs, nanos, t.offsetSeconds});
  if (tt.civil.year < 0 || tt.civil.year > 9999) {
    return base::Fail("sink: time year outside of range [0,9999]");
  }
  tt.nanos = nanos;
  tt.offsetMinutes = t.offsetSeconds / 60;
  tt.utc = t.offsetSeconds == 0;
  return tt;
}

constexpr std::array<char, 200> MakeDigitPairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}
constexpr std::array<char, 200> kDigitPairs = MakeDigitPairs();

inline char* Write2(char* d, unsigned v) {
  std::memcpy(d, kDigitPairs.data() + 2 * v, 2);
  return d + 2;
}

char* WriteTime(char* d, const TimeText& t) {
  const auto year = static_cast<unsigned>(t.civil.year);
  d = Write2(d, year / 100);
  d = Write2(d, year % 100);
  *d++ = '-';
  d = Write2(d, static_cast<unsigned>(t.civil.month));
  *d++ = '-';
  d = Write2(d, static_cast<unsigned>(t.civil.day));
  *d++ = 'T';
  d = Write2(d, static_cast<unsigned>(t.civil.hour));
  *d++ = ':';
  d = Write2(d, static_cast<unsigned>(t.civil.minute));
  *d++ = ':';
  d = Write2(d, static_cast<unsigned>(t.civil.second));
  if (t.nanos != 0) {
    // Nine digits, then drop the trailing zeros (at least one digit stays).
    char* frac = d + 1;
    *d = '.';
    std::uint32_t v = t.nanos;
    frac[8] = static_cast<char>('0' + v % 10);
    v /= 10;
    for (int i = 6; i >= 0; i -= 2) {
      Write2(frac + i, v % 100);
      v /= 100;
    }
    d = frac + 9;
    while (d[-1] == '0') --d;
  }
  if (t.utc) {
    *d++ = 'Z';
  } else {
    std::int32_t m = t.offsetMinutes;
    *d++ = m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    d = Write2(d, static_cast<unsigned>(m / 60));
    *d++ = ':';
    d = Write2(d, static_cast<unsigned>(m % 60));
  }
  return d;
}

// ---- The record -----------------------------------------------------------

std::size_t TextBound(std::string_view s) {
  return s.size() * kMaxEscapeGrowth;
}

std::size_t LineBound(const event::Event& ev) {
  std::size_t n = kFixedBound + kSlack + TextBound(ev.Kind) +
                  TextBound(ev.Host) + TextBound(ev.SessionID);
  if (ev.Process) n += TextBound(ev.Process->Comm);
  if (ev.Exec) {
    n += TextBound(ev.Exec->Filename);
    if (ev.Exec->Args) {
      for (const std::string& a : *ev.Exec->Args) n += TextBound(a) + 3;
    }
  }
  if (ev.Connect) {
    n += TextBound(ev.Connect->Proto) + TextBound(ev.Connect->SrcIP) +
         TextBound(ev.Connect->DstIP);
  }
  if (ev.DNS) n += TextBound(ev.DNS->QName) + TextBound(ev.DNS->QType);
  if (ev.Command) {
    n += TextBound(ev.Command->Line) + TextBound(ev.Command->TTY);
  }
  if (ev.File) n += TextBound(ev.File->Op) + TextBound(ev.File->Path);
  if (ev.TLS) {
    n += TextBound(ev.TLS->Dir);
    if (ev.TLS->Data) n += (ev.TLS->Data->size() + 2) / 3 * 4;
  }
  if (ev.Login) {
    n += TextBound(ev.Login->Method) + TextBound(ev.Login->User) +
         TextBound(ev.Login->SourceIP) + TextBound(ev.Login->Conn);
  }
  return n;
}

// Writes through a raw pointer into room the caller has made.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  char* pos() const { return p_; }

  // A constant piece of the line: keys and punctuation.
  template <std::size_t N>
  void Lit(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  void Raw(char c) { *p_++ = c; }
  void Text(std::string_view s) { p_ = WriteEscaped(p_, s); }
  void Uint(std::uint64_t v) { p_ = std::to_chars(p_, p_ + 20, v).ptr; }
  void Bool(bool b) {
    if (b) {
      Lit("true");
    } else {
      Lit("false");
    }
  }
  void Time(const TimeText& t) { p_ = WriteTime(p_, t); }
  void Base64(const std::vector<std::uint8_t>& data) {
    p_ = WriteBase64(p_, data);
  }

 private:
  char* p_;
};

void WriteProcess(Writer& w, const event::Process& p) {
  w.Lit(",\"process\":{\"pid\":");
  w.Uint(p.PID);
  w.Lit(",\"ppid\":");
  w.Uint(p.PPID);
  w.Lit(",\"uid\":");
  w.Uint(p.UID);
  if (p.GID != 0) {
    w.Lit(",\"gid\":");
    w.Uint(p.GID);
  }
  w.Lit(",\"comm\":\"");
  w.Text(p.Comm);
  w.Raw('"');
  if (p.SID != 0) {
    w.Lit(",\"sid\":");
    w.Uint(p.SID);
  }
  if (p.LoginUID) {
    w.Lit(",\"login_uid\":");
    w.Uint(*p.LoginUID);
  }
  w.Raw('}');
}

void WriteExec(Writer& w, const event::Exec& e) {
  w.Lit(",\"exec\":{\"filename\":\"");
  w.Text(e.Filename);
  w.Lit("\",\"args\":");
  if (!e.Args) {
    w.Lit("null");
  } else {
    w.Raw('[');
    bool first = true;
    for (const std::string& a : *e.Args) {
      if (!first) w.Raw(',');
      first = false;
      w.Raw('"');
      w.Text(a);
      w.Raw('"');
    }
    w.Raw(']');
  }
  if (e.Truncated) w.Lit(",\"truncated\":true");
  w.Raw('}');
}

void WriteConnect(Writer& w, const event::Connect& c) {
  w.Lit(",\"connect\":{\"proto\":\"");
  w.Text(c.Proto);
  w.Raw('"');
  if (!c.SrcIP.empty()) {
    w.Lit(",\"src_ip\":\"");
    w.Text(c.SrcIP);
    w.Raw('"');
  }
  if (c.SrcPort != 0) {
    w.Lit(",\"src_port\":");
    w.Uint(c.SrcPort);
  }
  w.Lit(",\"dst_ip\":\"");
  w.Text(c.DstIP);
  w.Lit("\",\"dst_port\":");
  w.Uint(c.DstPort);
  w.Raw('}');
}

void WriteDNS(Writer& w, const event::DNS& d) {
  w.Lit(",\"dns\":{\"qname\":\"");
  w.Text(d.QName);
  w.Raw('"');
  if (!d.QType.empty()) {
    w.Lit(",\"qtype\":\"");
    w.Text(d.QType);
    w.Raw('"');
  }
  w.Raw('}');
}

void WriteCommand(Writer& w, const event::Command& c) {
  w.Lit(",\"command\":{\"line\":\"");
  w.Text(c.Line);
  w.Raw('"');
  if (!c.TTY.empty()) {
    w.Lit(",\"tty\":\"");
    w.Text(c.TTY);
    w.Raw('"');
  }
  w.Raw('}');
}

void WriteFile(Writer& w, const event::File& f) {
  w.Lit(",\"file\":{\"op\":\"");
  w.Text(f.Op);
  w.Lit("\",\"path\":\"");
  w.Text(f.Path);
  w.Lit("\"}");
}

void WriteTLS(Writer& w, const event::TLS& t) {
  w.Lit(",\"tls\":{\"dir\":\"");
  w.Text(t.Dir);
  w.Lit("\",\"data\":");
  if (!t.Data) {
    w.Lit("null");
  } else {
    w.Raw('"');
    w.Base64(*t.Data);
    w.Raw('"');
  }
  w.Raw('}');
}

void WriteLogin(Writer& w, const event::Login& l) {
  w.Lit(",\"login\":{");
  // "success" is always written, so every optional member before it can
  // carry its own trailing comma.
  if (!l.Method.empty()) {
    w.Lit("\"method\":\"");
    w.Text(l.Method);
    w.Lit("\",");
  }
  if (!l.User.empty()) {
    w.Lit("\"user\":\"");
    w.Text(l.User);
    w.Lit("\",");
  }
  if (!l.SourceIP.empty()) {
    w.Lit("\"source_ip\":\"");
    w.Text(l.SourceIP);
    w.Lit("\",");
  }
  if (!l.Conn.empty()) {
    w.Lit("\"conn\":\"");
    w.Text(l.Conn);
    w.Lit("\",");
  }
  w.Lit("\"success\":");
  w.Bool(l.Success);
  w.Raw('}');
}

char* WriteLine(char* d, const event::Event& ev, const TimeText& time) {
  Writer w(d);
  w.Lit("{\"kind\":\"");
  w.Text(ev.Kind);
  w.Lit("\",\"time\":\"");
  w.Time(time);
  w.Lit("\",\"host\":\"");
  w.Text(ev.Host);
  w.Lit("\",\"boot_ns\":");
  w.Uint(ev.BootNanos);
  if (!ev.SessionID.empty()) {
    w.Lit(",\"session_id\":\"");
    w.Text(ev.SessionID);
    w.Raw('"');
  }
  if (ev.Process) WriteProcess(w, *ev.Process);
  if (ev.Exec) WriteExec(w, *ev.Exec);
  if (ev.Connect) WriteConnect(w, *ev.Connect);
  if (ev.DNS) WriteDNS(w, *ev.DNS);
  if (ev.Command) WriteCommand(w, *ev.Command);
  if (ev.File) WriteFile(w, *ev.File);
  if (ev.TLS) WriteTLS(w, *ev.TLS);
  if (ev.Login) WriteLogin(w, *ev.Login);
  w.Lit("}\n");
  return w.pos();
}

}  // namespace

base::Result<void> AppendJSONLine(std::string& out, const event::Event& ev) {
  auto time = CheckTime(ev.Time);
  if (!time) return base::Fail(std::move(time).error());
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + LineBound(ev), [&](char* p, std::size_t) {
    return static_cast<std::size_t>(WriteLine(p + old, ev, *time) - p);
  });
  return {};
}

}  // namespace sorix::sink
