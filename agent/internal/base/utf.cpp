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

// Unit `u` in byte order kOrder.
template <std::endian kOrder>
char32_t Unit(const std::uint8_t* u) {
  return kOrder == std::endian::little ? char32_t{u[0]} | char32_t{u[1]} << 8
                                       : char32_t{u[0]} << 8 | char32_t{u[1]};
}

// AppendUtf16 for one byte order, so that reading a unit does not test it;
// with kUntilNul, AppendUtf16UntilNul. Gives the number of units converted;
// `paired` turns false at a lone surrogate.
template <std::endian kOrder, bool kUntilNul>
std::size_t AppendUnits(std::string& out, const std::uint8_t* p,
                        std::size_t units, bool& paired) {
  // Where the text's end is known, its UTF-8 takes at least a byte a unit.
  if (!kUntilNul) out.reserve(out.size() + units);
  // The units go in chunks of up to 64: a chunk's characters, at most 3
  // bytes a unit (4 for a pair, which may take one unit past the chunk's
  // end), fit a small buffer, which goes to `out` in one append.
  constexpr std::size_t kChunk = 64;
  char buf[kChunk * 3 + 4];
  const std::uint8_t* u = p;
  const std::uint8_t* const end = p + 2 * units;
  while (u != end) {
    const std::uint8_t* const chunkEnd =
        static_cast<std::size_t>(end - u) < 2 * kChunk ? end : u + 2 * kChunk;
    char* w = buf;
    while (u < chunkEnd) {
      char32_t c = Unit<kOrder>(u);
      if (c < 0x80) {
        if (kUntilNul && c == 0) {
          out.append(buf, static_cast<std::size_t>(w - buf));
          return static_cast<std::size_t>(u - p) / 2;
        }
        *w++ = static_cast<char>(c);
        u += 2;
        continue;
      }
      u += 2;
      if (c >= 0xD800 && c <= 0xDFFF) {
        const char32_t next = u != end ? Unit<kOrder>(u) : 0;
        if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
          u += 2;
        } else {
          c = 0xFFFD;
          paired = false;
        }
      }
      w = PutCodePoint(w, c);
    }
    out.append(buf, static_cast<std::size_t>(w - buf));
  }
  return units;
}

}  // namespace

bool AppendUtf16(std::string& out, const std::uint8_t* p, std::size_t units,
                 std::endian order) {
  bool paired = true;
  if (order == std::endian::little) {
    AppendUnits<std::endian::little, false>(out, p, units, paired);
  } else {
    AppendUnits<std::endian::big, false>(out, p, units, paired);
  }
  return paired;
}

std::size_t AppendUtf16UntilNul(std::string& out, const std::uint8_t* p,
                                std::size_t units) {
  bool paired = true;
  return AppendUnits<std::endian::little, true>(out, p, units, paired);
}

void AppendCodePoint(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, static_cast<std::size_t>(PutCodePoint(buf, c) - buf));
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
