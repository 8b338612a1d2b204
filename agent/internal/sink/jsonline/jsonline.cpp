#include "agent/internal/sink/jsonline/jsonline.h"

#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/sink/jsonline/jsonline_escape.h"
#include "agent/internal/sink/jsonline/jsonline_time.h"

// How the line is built: the encoder first adds up an upper bound of the
// line's length (every text byte can grow to at most six bytes, "\u001b"),
// grows `out` once with resize_and_overwrite (no zero fill), writes through a
// raw pointer and trims to the bytes written. All checks that can fail (the
// time) run before `out` is touched, so a failed record leaves it unchanged.
// Long texts go through the vector kernel where there is one (script text
// is what makes lines long), short ones and all texts elsewhere through the
// scalar escaper; see escape::Text.

namespace sorix::sink {
namespace {

// Room for everything in a line apart from its text and Data bytes: every
// key and punctuation mark of a record with all sub-records present (about
// 400 bytes), 14 numbers of up to 20 digits, the longest time (35 bytes),
// the line feed, and the slack for over-wide stores.
constexpr std::size_t kSlack = escape::kSlack;
constexpr std::size_t kFixedBound = 1024;
static_assert(400 + 14 * 20 + kMaxTimeText + 1 <= kFixedBound);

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

// ---- The record -----------------------------------------------------------

std::size_t TextBound(std::string_view s) {
  return s.size() * escape::kMaxGrowth;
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
  void Text(std::string_view s) { p_ = escape::Text(p_, s); }
  // Text that is escaped already, such as an earlier part of this line.
  void Escaped(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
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
  const char* const filename = w.pos();
  w.Text(e.Filename);
  const std::string_view escapedFilename(
      filename, static_cast<std::size_t>(w.pos() - filename));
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
      // The program's own path usually comes again as its first argument:
      // its escaped form is already in the line.
      if (a == e.Filename) {
        w.Escaped(escapedFilename);
      } else {
        w.Text(a);
      }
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
  out.resize_and_overwrite(old + LineBound(ev), [&](char* p, std::size_t n) {
    const auto size =
        static_cast<std::size_t>(WriteLine(p + old, ev, *time) - p);
    // Stores may run kSlack bytes past the end of what was written.
    assert(size + kSlack <= n);
    (void)n;
    return size;
  });
  return {};
}

}  // namespace sorix::sink
