#include "agent/cmd/sorix/jsonutil.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace sorix::cmd {
namespace {

// Parses all of `s` as an optionally signed integer in `base`, as Go's
// strconv.ParseInt(s, base, 64) does for base 10 and 16: no blanks, no
// underscores, no prefix, no empty digits; none outside the int64 range.
std::optional<std::int64_t> parseInt64(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars on an unsigned type takes digits only (no sign of its own),
  // so "+-5" and "0x0x5" fail here.
  std::uint64_t magnitude = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, magnitude, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;

  constexpr auto kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // 0 - magnitude in unsigned arithmetic, then reinterpreted: exact for
    // every magnitude up to 2^63, including INT64_MIN itself.
    return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string_view str(const etw::Value* v) {
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

std::uint32_t u32(const etw::Value* v) {
  if (v == nullptr) return 0;
  const auto* text = std::get_if<std::string>(v);
  if (text == nullptr) return 0;
  const std::string_view s = *text;
  // Most values are a few plain decimal digits: nine at most cannot leave
  // the range, so they need none of the checks below.
  if (!s.empty() && s.size() <= 9) {
    std::uint32_t value = 0;
    bool digits = true;
    for (const char c : s) {
      const auto d = static_cast<std::uint32_t>(c) - '0';
      digits = digits && d <= 9;
      value = value * 10 + d;
    }
    if (digits) return value;
  }
  std::optional<std::int64_t> n;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    n = parseInt64(s.substr(2), 16);
  } else {
    n = parseInt64(s, 10);
  }
  return n ? clampU32(*n) : 0;
}

std::uint32_t clampU32(std::int64_t n) {
  if (n < 0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(n);
}

}  // namespace sorix::cmd
