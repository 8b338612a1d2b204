// Fuzz target: u32 against a model of its rules written the plain way, digit
// by digit with a magnitude that saturates: "0x" or "0X" and base 16 when the
// text is longer than two bytes, base 10 otherwise, one optional sign, nothing
// else; 0 for what does not parse or lies outside the signed 64-bit range; then
// negative numbers to 4294967295 and the rest to their low 32 bits. Lists of
// texts and of structures give 0 whatever they hold, str gives every text
// back unchanged and lists as empty text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "agent/cmd/sorix/jsonutil.h"
#include "agent/internal/etw/record.h"

namespace {

int Digit(char c, int base) {
  int d = 99;
  if (c >= '0' && c <= '9') d = c - '0';
  if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < base ? d : -1;
}

std::uint32_t Model(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // The magnitude, held at kOut once past what a signed 64-bit number
  // holds for either sign (out of range anyway).
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  constexpr std::uint64_t kOut = kMinMagnitude + 1;
  const auto b = static_cast<std::uint64_t>(base);
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = Digit(c, base);
    if (d < 0) return 0;
    const auto digit = static_cast<std::uint64_t>(d);
    v = v > (kOut - digit) / b ? kOut : v * b + digit;
  }
  if (negative) {
    if (v > kMinMagnitude) return 0;
    return v == 0 ? 0 : 0xFFFFFFFFu;
  }
  if (v >= kMinMagnitude) return 0;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const sorix::etw::Value value = text;
  const std::uint32_t got = sorix::cmd::u32(&value);
  const std::uint32_t want = Model(text);
  if (got != want) {
    std::fprintf(stderr, "u32(\"%s\") = %u, the rules give %u\n", text.c_str(),
                 got, want);
    std::abort();
  }
  if (sorix::cmd::str(&value) != text) std::abort();

  const sorix::etw::Value list = sorix::etw::TextList{text, "1"};
  const sorix::etw::Value structs =
      sorix::etw::StructList{std::map<std::string, std::string>{{text, "1"}}};
  if (sorix::cmd::u32(&list) != 0 || sorix::cmd::u32(&structs) != 0 ||
      !sorix::cmd::str(&list).empty() || !sorix::cmd::str(&structs).empty()) {
    std::abort();
  }
  return 0;
}
