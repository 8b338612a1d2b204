// UTF-16 to UTF-8 and the reading of UTF-8: the one place the agent turns
// Windows' UTF-16 into text and checks that text is well-formed UTF-8.
// Plain functions of their arguments; safe from any thread.
#ifndef SORIX_AGENT_INTERNAL_BASE_UTF_H_
#define SORIX_AGENT_INTERNAL_BASE_UTF_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorix::base {

// U+FFFD REPLACEMENT CHARACTER, as UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Appends `units` UTF-16 code units, read from `p` two bytes each in byte
// order `order` (any alignment), to `out` as UTF-8. Each surrogate without
// its partner becomes U+FFFD; the result is false when there was one (the
// text is appended all the same).
bool AppendUtf16(std::string& out, const std::uint8_t* p, std::size_t units,
                 std::endian order = std::endian::little);

// Appends the little-endian UTF-16 units before the first NUL among
// `units` at `p` (all of them when there is none) as AppendUtf16 does, and
// gives how many that was: the NUL's index, or `units`. Nothing after the
// NUL is read.
std::size_t AppendUtf16UntilNul(std::string& out, const std::uint8_t* p,
                                std::size_t units);

// Appends code point `c` (below U+110000) as UTF-8.
void AppendCodePoint(std::string& out, char32_t c);

// The character that `s` starts with, when a well-formed UTF-8 sequence
// starts there: its code point and its length in bytes (1 to 4). Length 0
// when none does: `s` is empty, or starts with a stray continuation byte, a
// cut-off or over-long sequence, an encoded surrogate or a code point above
// U+10FFFF.
struct Utf8Char {
  char32_t code = 0;
  std::size_t size = 0;
};
// Inline: the JSON line's text loop calls it for every non-ASCII character.
inline Utf8Char DecodeUtf8(std::string_view s) {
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

// Appends `s` to `out` as well-formed UTF-8: wherever no well-formed
// sequence starts, that one byte becomes U+FFFD and reading goes on at the
// next byte. A U+FFFD already in `s` stays as it is.
void AppendValidUtf8(std::string& out, std::string_view s);

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_UTF_H_
