// The texts of single property values as Windows shows them: numbers,
// strings in their encodings, addresses, GUIDs, SIDs and times. Internal to
// the formatter (format.cpp), which picks one by the property's in- and
// out-type and checks that the bytes are there before it calls one.
#ifndef SORIX_AGENT_INTERNAL_ETW_FORMAT_VALUES_H_
#define SORIX_AGENT_INTERNAL_ETW_FORMAT_VALUES_H_

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace sorix::etw::values {

// Little-endian integers at any alignment.
inline std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
         std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t Le64(const std::uint8_t* p) {
  return std::uint64_t{Le32(p)} | std::uint64_t{Le32(p + 4)} << 32;
}
inline std::uint64_t LeN(const std::uint8_t* p, int size) {
  switch (size) {
    case 1:
      return p[0];
    case 2:
      return Le16(p);
    case 4:
      return Le32(p);
    case 8:
      return Le64(p);
    default: {
      std::uint64_t v = 0;
      for (int i = size - 1; i >= 0; --i) v = v << 8 | p[i];
      return v;
    }
  }
}

// 0, 10, 100, ... 10^19: the powers of ten, with 0 in place of 1 so that
// DecimalDigits gives 0 one digit.
inline constexpr std::array<std::uint64_t, 20> kDigitsStep = [] {
  std::array<std::uint64_t, 20> t{};
  std::uint64_t p = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = p *= 10;
  return t;
}();

// The number of decimal digits of `v`: from its bit width (1233 / 4096 is
// just above log10(2)), then one more when it reaches the next power of ten.
inline int DecimalDigits(std::uint64_t v) {
  const int t = static_cast<int>(std::bit_width(v | 1)) * 1233 >> 12;
  return t + (v >= kDigitsStep[static_cast<std::size_t>(t)] ? 1 : 0);
}

// "00", "01", ... "99".
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes the decimal digits of `v` so that the last one is just before
// `end`.
inline void PutDecimal(char* end, std::uint64_t v) {
  while (v >= 100) {
    const auto r = static_cast<std::size_t>(v % 100);
    v /= 100;
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * r], 2);
  }
  if (v >= 10) {
    std::memcpy(end - 2, &kDigitPairs[2 * static_cast<std::size_t>(v)], 2);
  } else {
    end[-1] = static_cast<char>('0' + v);
  }
}

// Decimal, as std::to_chars writes it. Integers are written in place, in
// the room they need, so that short texts stay in the string's own buffer.
template <typename T>
void AppendDec(std::string& out, T v) {
  if constexpr (std::is_integral_v<T>) {
    const bool negative = v < 0;
    // The magnitude, also of the most negative value.
    const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v)
                                     : static_cast<std::uint64_t>(v);
    const std::size_t digits = static_cast<std::size_t>(DecimalDigits(u));
    const std::size_t old = out.size();
    const std::size_t n = digits + (negative ? 1 : 0);
    out.resize_and_overwrite(old + n, [&](char* buf, std::size_t) {
      if (negative) buf[old] = '-';
      PutDecimal(buf + old + n, u);
      return old + n;
    });
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(end - buf));
  }
}

// Zero-padded decimal, at least `width` digits.
void AppendPadded(std::string& out, std::uint64_t v, int width);

// Windows shows hexadecimal numbers as 0x%X: upper case, no padding.
void AppendHexNumber(std::string& out, std::uint64_t v);
// `n` bytes as "0x" and two upper-case digits each; nothing when n is 0.
void AppendHexBytes(std::string& out, const std::uint8_t* p, std::size_t n);

// `n` bytes of the system code page, taken as Windows-1252, as UTF-8.
void AppendAnsi(std::string& out, const std::uint8_t* p, std::size_t n);

// 4 bytes in network order as a dotted quad; 16 as RFC 5952 text.
void AppendIPv4(std::string& out, const std::uint8_t* a);
void AppendIPv6(std::string& out, const std::uint8_t* a);
// SOCKADDR_IN and SOCKADDR_IN6 of `n` bytes as address and port; anything
// else as hex bytes.
void AppendSocketAddress(std::string& out, const std::uint8_t* p,
                         std::size_t n);

// 16 bytes as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
void AppendGuid(std::string& out, const std::uint8_t* p);
// The byte size of the SID at `p`, or 0 when it is no valid SID header.
std::size_t SidSize(const std::uint8_t* p, std::size_t left);
// The SID at `p`, whose SidSize is known, as S-1-...
void AppendSid(std::string& out, const std::uint8_t* p);

// ISO 8601 UTC with the FILETIME's full 100 ns precision.
void AppendFiletime(std::string& out, std::uint64_t ticks);
// A SYSTEMTIME's fields (16 bytes at `p`) as they are, in ISO 8601 form.
void AppendSystemtime(std::string& out, const std::uint8_t* p);

}  // namespace sorix::etw::values

#endif  // SORIX_AGENT_INTERNAL_ETW_FORMAT_VALUES_H_
