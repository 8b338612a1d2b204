/*
 * Turns arbitrary bytes into quoted, readable text for messages. Quote walks its input from the
 * front and asks DecodeRune for the character there. A length of 0 means no valid UTF-8 starts at
 * that byte, which is then shown in hex; otherwise Prints decides between copying the original
 * bytes and writing an escape through AppendHex.
 */
#include "agent/internal/base/strings.h"

#include <cstdint>

namespace sorix::base {
namespace {

// Decodes one UTF-8 sequence at the start of `s`; gives its length, or 0
// when no valid sequence starts there.
std::size_t DecodeRune(std::string_view s, char32_t& r) {
  // The cast matters where char is signed: 0xC3 would be negative and pass the c < 0x80 test
  // below.
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  const unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and 0xF5
  // upward because the result would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  // For E2 80 A8, r starts as 2, becomes 0x80 after the second byte and 0x2028 after the third.
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Overlong forms fall below min: E0 80 80 decodes to 0, under 0x800. Surrogate halves are not
  // characters in UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Works by exclusion: a code point outside the ranges listed here counts as printable, assigned or
// not.
bool Prints(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
      r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
      r == 0x180E) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  return true;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i)
    out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r = 0;
    const std::size_t n = DecodeRune(s, r);
    if (n == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      // Dropping a single byte lets decoding resume at the next one, so valid text after a bad
      // byte survives.
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (Prints(r)) {
          out.append(s.substr(0, n));
        } else if (r < 0x80) {
          out.append("\\x");
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          AppendHex(out, r, 4);
        } else {
          out.append("\\U");
          AppendHex(out, r, 8);
        }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

}  // namespace sorix::base
