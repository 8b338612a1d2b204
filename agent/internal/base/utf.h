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
Utf8Char DecodeUtf8(std::string_view s);

// Appends `s` to `out` as well-formed UTF-8: wherever no well-formed
// sequence starts, that one byte becomes U+FFFD and reading goes on at the
// next byte. A U+FFFD already in `s` stays as it is.
void AppendValidUtf8(std::string& out, std::string_view s);

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_UTF_H_
