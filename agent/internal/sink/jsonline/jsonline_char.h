// One character of a JSON line's text: the pieces that the scalar escaper
// and the vector kernel share, so that both write every character the same
// way. Internal to the escapers.
#ifndef SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_CHAR_H_
#define SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_CHAR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace sorix::sink::escape {

using UChar = unsigned char;

// What an ASCII byte becomes: up to six bytes of text in the low bytes of
// the entry (in memory order) and their count in the top byte, so that one
// 8-byte store writes it. Bytes that need no escaping, and bytes >= 0x80
// (only used once their UTF-8 is checked), map to themselves.
constexpr std::array<std::uint64_t, 256> MakeAsciiEscapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint64_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    char text[6] = {static_cast<char>(c)};
    int len = 1;
    auto set = [&](std::string_view e) {
      for (std::size_t i = 0; i < e.size(); ++i) text[i] = e[i];
      len = static_cast<int>(e.size());
    };
    switch (c) {
      case '"':
        set("\\\"");
        break;
      case '\\':
        set("\\\\");
        break;
      case '\b':
        set("\\b");
        break;
      case '\t':
        set("\\t");
        break;
      case '\n':
        set("\\n");
        break;
      case '\f':
        set("\\f");
        break;
      case '\r':
        set("\\r");
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          set(std::string_view(u, 6));
        }
    }
    std::uint64_t v = std::uint64_t(len) << 56;
    for (int i = 0; i < len; ++i) {
      v |= std::uint64_t(static_cast<unsigned char>(text[i])) << (8 * i);
    }
    t[c] = v;
  }
  return t;
}
inline constexpr std::array<std::uint64_t, 256> kAsciiEscapes =
    MakeAsciiEscapes();

// Writes the entry's text at `d` (storing eight bytes) and returns the
// position after it. The entries' bytes are in memory order on a
// little-endian machine, which every target of the agent is.
inline char* PutAscii(char* d, UChar c) {
  const std::uint64_t e = kAsciiEscapes[c];
  std::memcpy(d, &e, 8);
  return d + (e >> 56);
}

struct Cursor {
  const UChar* s;
  char* d;
};

inline bool IsCont(UChar c) { return (c & 0xC0) == 0x80; }

// `s` points at a byte >= 0x80. Copies the valid UTF-8 sequence starting
// there (escaping U+2028 and U+2029), or writes U+FFFD for that one byte.
inline Cursor PutNonASCII(const UChar* s, char* d, const UChar* end) {
  const UChar c = s[0];
  const std::ptrdiff_t n = end - s;
  if (c >= 0xC2 && c <= 0xDF) {
    if (n >= 2 && IsCont(s[1])) {
      std::memcpy(d, s, 2);
      return {s + 2, d + 2};
    }
  } else if (c >= 0xE0 && c <= 0xEF) {
    // E0 needs A0..BF next (no over-long form), ED needs 80..9F (no
    // surrogates).
    const UChar lo = c == 0xE0 ? 0xA0 : 0x80;
    const UChar hi = c == 0xED ? 0x9F : 0xBF;
    if (n >= 3 && s[1] >= lo && s[1] <= hi && IsCont(s[2])) {
      if (c == 0xE2 && s[1] == 0x80 && (s[2] == 0xA8 || s[2] == 0xA9)) {
        std::memcpy(d, s[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        return {s + 3, d + 6};
      }
      std::memcpy(d, s, 3);
      return {s + 3, d + 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs 90..BF next (no over-long form), F4 needs 80..8F (nothing
    // above U+10FFFF).
    const UChar lo = c == 0xF0 ? 0x90 : 0x80;
    const UChar hi = c == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && s[1] >= lo && s[1] <= hi && IsCont(s[2]) && IsCont(s[3])) {
      std::memcpy(d, s, 4);
      return {s + 4, d + 4};
    }
  }
  std::memcpy(d, "\xEF\xBF\xBD", 3);
  return {s + 1, d + 3};
}

// The character at `s`: an ASCII byte through the table, else as
// PutNonASCII writes it.
inline Cursor PutChar(const UChar* s, char* d, const UChar* end) {
  if (*s < 0x80) return {s + 1, PutAscii(d, *s)};
  return PutNonASCII(s, d, end);
}

}  // namespace sorix::sink::escape

#endif  // SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_CHAR_H_
