#include "agent/internal/etw/format_values.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "agent/internal/base/time.h"
#include "agent/internal/base/utf.h"
#include "agent/internal/etw/format.h"

namespace sorix::etw {
namespace values {

void AppendPadded(std::string& out, std::uint64_t v, int width) {
  const std::size_t n =
      static_cast<std::size_t>(std::max(width, DecimalDigits(v)));
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + n, [&](char* buf, std::size_t) {
    std::memset(buf + old, '0', n);
    PutDecimal(buf + old + n, v);
    return old + n;
  });
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

// Windows shows hexadecimal numbers as 0x%X: upper case, no padding.
void AppendHexNumber(std::string& out, std::uint64_t v) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kUpperHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out += "0x";
  while (n > 0) out.push_back(buf[--n]);
}

namespace {

void AppendHexFixed(std::string& out, std::uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i)
    out.push_back(kUpperHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

void AppendHexBytes(std::string& out, const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  out.reserve(out.size() + 2 + 2 * n);
  out += "0x";
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kUpperHex[p[i] >> 4]);
    out.push_back(kUpperHex[p[i] & 0xF]);
  }
}

namespace {

// ANSI strings are in the system code page. Windows-1252, the code page of
// Western-language installations, is assumed; its 0x80-0x9F row differs
// from Latin-1, and its five unassigned bytes map to the C1 controls as
// Windows maps them.
constexpr std::array<std::uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

void AppendAnsi(std::string& out, const std::uint8_t* p, std::size_t n) {
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      base::AppendCodePoint(out, b < 0xA0 ? kCp1252High[b - 0x80] : b);
    }
  }
}

namespace {

// Appends the `n` chars at `s`.
void AppendChars(std::string& out, const char* s, std::size_t n) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + n, [&](char* buf, std::size_t) {
    std::memcpy(buf + old, s, n);
    return old + n;
  });
}

// Writes the decimal digits of `b` at `w`; gives their end.
char* PutByte(char* w, unsigned b) {
  if (b >= 100) {
    *w++ = static_cast<char>('0' + b / 100);
    b %= 100;
  } else if (b < 10) {
    *w++ = static_cast<char>('0' + b);
    return w;
  }
  std::memcpy(w, &kDigitPairs[2 * b], 2);
  return w + 2;
}

// Writes the dotted quad of the 4 bytes at `a` at `w`; gives its end.
char* PutIPv4(char* w, const std::uint8_t* a) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *w++ = '.';
    w = PutByte(w, a[i]);
  }
  return w;
}

// Writes `width` decimal digits of `v` (less than 10^width) at `w`.
void PutFixedDigits(char* w, std::uint64_t v, int width) {
  char* end = w + width;
  for (; width >= 2; width -= 2) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * static_cast<std::size_t>(v % 100)], 2);
    v /= 100;
  }
  if (width == 1) end[-1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void AppendIPv4(std::string& out, const std::uint8_t* a) {
  char buf[16];
  AppendChars(out, buf, static_cast<std::size_t>(PutIPv4(buf, a) - buf));
}

void AppendIPv6(std::string& out, const std::uint8_t* a) {
  char buf[48];  // 39 at most
  char* w = buf;
  if (std::all_of(a, a + 10, [](std::uint8_t b) { return b == 0; }) &&
      a[10] == 0xFF && a[11] == 0xFF) {
    std::memcpy(w, "::ffff:", 7);
    w = PutIPv4(w + 7, a + 12);
    AppendChars(out, buf, static_cast<std::size_t>(w - buf));
    return;
  }
  std::array<std::uint16_t, 8> g;
  for (int i = 0; i < 8; ++i) {
    g[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  }
  // The first longest run of at least two zero groups becomes "::".
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *w++ = ':';
      *w++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != best + bestLen) *w++ = ':';
    const unsigned v = g[i];
    // No leading zeros.
    const int digits = v >= 0x1000 ? 4 : v >= 0x100 ? 3 : v >= 0x10 ? 2 : 1;
    for (int k = digits - 1; k >= 0; --k) *w++ = kLowerHex[v >> (4 * k) & 0xF];
  }
  AppendChars(out, buf, static_cast<std::size_t>(w - buf));
}

void AppendGuid(std::string& out, const std::uint8_t* p) {
  out.push_back('{');
  AppendHexFixed(out, Le32(p), 8);
  out.push_back('-');
  AppendHexFixed(out, Le16(p + 4), 4);
  out.push_back('-');
  AppendHexFixed(out, Le16(p + 6), 4);
  out.push_back('-');
  for (int i = 8; i < 16; ++i) {
    if (i == 10) out.push_back('-');
    AppendHexFixed(out, p[i], 2);
  }
  out.push_back('}');
}

// The byte size of the SID at `p`, or 0 when it is no valid SID header.
std::size_t SidSize(const std::uint8_t* p, std::size_t left) {
  constexpr int kMaxSubAuthorities = 15;
  if (left < 8 || p[0] != 1 || p[1] > kMaxSubAuthorities) return 0;
  return 8 + 4 * std::size_t{p[1]};
}

void AppendSid(std::string& out, const std::uint8_t* p) {
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | p[i];
  out += "S-1-";
  if (authority >> 32 != 0) {
    out += "0x";
    AppendHexFixed(out, authority, 12);
  } else {
    AppendDec(out, authority);
  }
  for (int i = 0; i < p[1]; ++i) {
    out.push_back('-');
    AppendDec(out, Le32(p + 8 + 4 * i));
  }
}

// ISO 8601 UTC with the FILETIME's full 100 ns precision.
void AppendFiletime(std::string& out, std::uint64_t ticks) {
  const base::Time t = base::FromFiletime(ticks);
  const base::CivilTime c = base::ToCivil(t);
  // The fields after the year have their widths and ranges.
  char rest[] = "-MM-DDTHH:MM:SS.fffffffZ";
  PutFixedDigits(rest + 1, static_cast<std::uint64_t>(c.month), 2);
  PutFixedDigits(rest + 4, static_cast<std::uint64_t>(c.day), 2);
  PutFixedDigits(rest + 7, static_cast<std::uint64_t>(c.hour), 2);
  PutFixedDigits(rest + 10, static_cast<std::uint64_t>(c.minute), 2);
  PutFixedDigits(rest + 13, static_cast<std::uint64_t>(c.second), 2);
  PutFixedDigits(rest + 16, static_cast<std::uint64_t>(t.nanos / 100), 7);
  out.reserve(out.size() + 4 + sizeof rest - 1);
  AppendPadded(out, static_cast<std::uint64_t>(c.year), 4);
  AppendChars(out, rest, sizeof rest - 1);
}

// A SYSTEMTIME's fields as they are (year, month, weekday, day, hour,
// minute, second, milliseconds), in ISO 8601 form.
void AppendSystemtime(std::string& out, const std::uint8_t* p) {
  AppendPadded(out, Le16(p), 4);
  out.push_back('-');
  AppendPadded(out, Le16(p + 2), 2);
  out.push_back('-');
  AppendPadded(out, Le16(p + 6), 2);
  out.push_back('T');
  AppendPadded(out, Le16(p + 8), 2);
  out.push_back(':');
  AppendPadded(out, Le16(p + 10), 2);
  out.push_back(':');
  AppendPadded(out, Le16(p + 12), 2);
  out.push_back('.');
  AppendPadded(out, Le16(p + 14), 3);
  out.push_back('Z');
}

// SOCKADDR_IN (family 2) as a.b.c.d:port, SOCKADDR_IN6 (family 23, the
// Windows AF_INET6) as [addr]:port or [addr%scope]:port; anything else as
// hex bytes.
void AppendSocketAddress(std::string& out, const std::uint8_t* p,
                         std::size_t n) {
  constexpr std::uint16_t kInet = 2, kInet6 = 23;
  if (n >= 8 && Le16(p) == kInet) {
    AppendIPv4(out, p + 4);
    out.push_back(':');
    AppendDec(out, unsigned{p[2]} << 8 | p[3]);
    return;
  }
  if (n >= 28 && Le16(p) == kInet6) {
    out.push_back('[');
    AppendIPv6(out, p + 8);
    if (const std::uint32_t scope = Le32(p + 24); scope != 0) {
      out.push_back('%');
      AppendDec(out, scope);
    }
    out += "]:";
    AppendDec(out, unsigned{p[2]} << 8 | p[3]);
    return;
  }
  AppendHexBytes(out, p, n);
}

}  // namespace values

std::string IPv4Text(std::span<const std::uint8_t, 4> addr) {
  std::string s;
  values::AppendIPv4(s, addr.data());
  return s;
}

std::string IPv6Text(std::span<const std::uint8_t, 16> addr) {
  std::string s;
  values::AppendIPv6(s, addr.data());
  return s;
}

std::string Utf16Text(std::span<const std::uint8_t> utf16le) {
  std::string s;
  base::AppendUtf16(s, utf16le.data(), utf16le.size() / 2);
  return s;
}

}  // namespace sorix::etw
