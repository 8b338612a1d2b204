#include "agent/internal/base/utf.h"

namespace sorix::base {

namespace {

// Writes code point `c` as UTF-8 at `w` (room for 4 bytes); gives the end.
char* PutCodePoint(char* w, char32_t c) {
  if (c < 0x80) {
    *w++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *w++ = static_cast<char>(0xC0 | c >> 6);
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *w++ = static_cast<char>(0xE0 | c >> 12);
    *w++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | c >> 18);
    *w++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *w++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return w;
}

// AppendUtf16 for one byte order, so that reading a unit does not test it.
template <std::endian kOrder>
bool AppendUnits(std::string& out, const std::uint8_t* p, std::size_t units) {
  const auto unit = [p](std::size_t i) -> char32_t {
    const std::uint8_t* u = p + 2 * i;
    return kOrder == std::endian::little ? char32_t{u[0]} | char32_t{u[1]} << 8
                                         : char32_t{u[0]} << 8 | char32_t{u[1]};
  };
  bool paired = true;
  out.reserve(out.size() + units);
  // Characters are put in a small buffer first, which goes to `out` in one
  // append whenever it may not hold the next one.
  char buf[256];
  char* w = buf;
  for (std::size_t i = 0; i < units; ++i) {
    if (buf + sizeof buf - w < 4) {
      out.append(buf, w);
      w = buf;
    }
    char32_t c = unit(i);
    if (c < 0x80) {
      *w++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      const char32_t next = i + 1 < units ? unit(i + 1) : 0;
      if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
        paired = false;
      }
    }
    w = PutCodePoint(w, c);
  }
  out.append(buf, w);
  return paired;
}

}  // namespace

bool AppendUtf16(std::string& out, const std::uint8_t* p, std::size_t units,
                 std::endian order) {
  return order == std::endian::little
             ? AppendUnits<std::endian::little>(out, p, units)
             : AppendUnits<std::endian::big>(out, p, units);
}

void AppendCodePoint(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, PutCodePoint(buf, c));
}

Utf8Char DecodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    c = c << 6 | (byte(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  return {c, n};
}

void AppendValidUtf8(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  while (!s.empty()) {
    const Utf8Char c = DecodeUtf8(s);
    if (c.size == 0) {
      out.append(kReplacementUtf8);
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, c.size));
      s.remove_prefix(c.size);
    }
  }
}

}  // namespace sorix::base
