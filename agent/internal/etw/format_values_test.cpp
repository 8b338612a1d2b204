// Single property values through the formatter: every in-type and out-type
// as Windows shows it, the Kernel-Network fix-ups, and the address texts.
#include "agent/internal/etw/format_values.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/internal/etw/format.h"
#include "agent/internal/etw/format_fixtures.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

using fixtures::Bytes;
using fixtures::ErrorText;
using fixtures::FormatExact;
using fixtures::Prop;
using fixtures::Template;
using enum InType;

// --- Scalars --------------------------------------------------------------

struct ScalarCase {
  const char* name;
  PropertySchema prop;
  std::vector<std::uint8_t> data;
  std::string want;
  int pointerSize = 8;
  // Whether the case's bytes are followed by a UInt8 "After" (0x7E), which
  // checks that the property took exactly its own bytes.
  bool followed = true;
};

PropertySchema WithFlags(PropertySchema p, std::uint32_t flags) {
  p.flags = flags;
  return p;
}

std::vector<std::uint8_t> B(Bytes b) { return std::move(b).Take(); }

std::vector<ScalarCase> ScalarCases() {
  const std::uint8_t kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                       0,    0,    0, 0, 0, 0, 0, 1};
  Bytes sock6;
  sock6.U16(23).Raw({0x1F, 0x90}).U32(0);
  for (std::uint8_t b : kLinkLocal) sock6.U8(b);
  sock6.U32(3);

  return {
      {"int8 negative", Prop("V", kInt8), {0xFF}, "-1"},
      {"uint8 max", Prop("V", kUInt8), {0xFF}, "255"},
      {"int16 min", Prop("V", kInt16), {0x00, 0x80}, "-32768"},
      {"uint16 max", Prop("V", kUInt16), {0xFF, 0xFF}, "65535"},
      {"int32 min", Prop("V", kInt32), B(Bytes().U32(0x80000000)),
       "-2147483648"},
      {"uint32 max", Prop("V", kUInt32), B(Bytes().U32(0xFFFFFFFF)),
       "4294967295"},
      {"int64 min", Prop("V", kInt64), B(Bytes().U64(0x8000000000000000)),
       "-9223372036854775808"},
      {"uint64 max", Prop("V", kUInt64), B(Bytes().U64(~0ull)),
       "18446744073709551615"},
      {"hexint32", Prop("V", kHexInt32), B(Bytes().U32(0x1F4)), "0x1F4"},
      {"hexint32 zero", Prop("V", kHexInt32), B(Bytes().U32(0)), "0x0"},
      {"hexint64", Prop("V", kHexInt64), B(Bytes().U64(0xDEADBEEFCAFE)),
       "0xDEADBEEFCAFE"},
      {"uint32 shown as hexint32", Prop("V", kUInt32, OutType::kHexInt32),
       B(Bytes().U32(0xABCDEF)), "0xABCDEF"},
      {"int32 -1 shown as hexint32", Prop("V", kInt32, OutType::kHexInt32),
       B(Bytes().U32(0xFFFFFFFF)), "0xFFFFFFFF"},
      {"uint8 shown as hexint8",
       Prop("V", kUInt8, OutType::kHexInt8),
       {0xAB},
       "0xAB"},
      {"uint8 shown as boolean",
       Prop("V", kUInt8, OutType::kBoolean),
       {0},
       "false"},
      {"uint32 shown as pid", Prop("V", kUInt32, OutType::kPid),
       B(Bytes().U32(4)), "4"},
      {"pointer 64-bit", Prop("V", kPointer), B(Bytes().U64(0x7FF6A1B2C3D4)),
       "0x7FF6A1B2C3D4"},
      {"pointer 32-bit", Prop("V", kPointer), B(Bytes().U32(0x401000)),
       "0x401000", 4},
      {"boolean true", Prop("V", kBoolean), B(Bytes().U32(1)), "true"},
      {"boolean false", Prop("V", kBoolean), B(Bytes().U32(0)), "false"},
      {"boolean any non-zero", Prop("V", kBoolean), B(Bytes().U32(2)), "true"},
      {"float", Prop("V", kFloat), B(Bytes().U32(0x3FC00000)), "1.5"},
      {"double", Prop("V", kDouble), B(Bytes().U64(0xBFD0000000000000)),
       "-0.25"},
      {"guid",
       Prop("V", kGuid),
       {0xD6, 0x2C, 0xFB, 0x22, 0x7B, 0x0E, 0x2B, 0x42, 0xA0, 0xC7, 0x2F, 0xAD,
        0x1F, 0xD0, 0xE7, 0x16},
       "{22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}"},
      {"sid local system", Prop("V", kSid), B(Bytes().Sid(5, {18})),
       "S-1-5-18"},
      {"sid domain account", Prop("V", kSid),
       B(Bytes().Sid(5, {21, 1004336348, 1177238915, 682003330, 512})),
       "S-1-5-21-1004336348-1177238915-682003330-512"},
      {"sid no sub-authority", Prop("V", kSid), B(Bytes().Sid(1, {})), "S-1-1"},
      {"sid authority above 32 bits", Prop("V", kSid),
       B(Bytes().Sid(0x010000000000, {7})), "S-1-0x010000000000-7"},
      {"wbem sid 64-bit", Prop("V", kWbemSid),
       B(Bytes().U64(0xAAAA).U64(0xBBBB).Sid(5, {18})), "S-1-5-18"},
      {"wbem sid 32-bit", Prop("V", kWbemSid),
       B(Bytes().U32(0xAAAA).U32(0xBBBB).Sid(5, {18})), "S-1-5-18", 4},
      {"filetime zero", Prop("V", kFiletime), B(Bytes().U64(0)),
       "1601-01-01T00:00:00.0000000Z"},
      {"filetime", Prop("V", kFiletime), B(Bytes().U64(fixtures::kCreateTime)),
       fixtures::kCreateTimeText},
      {"filetime of a five-digit year", Prop("V", kFiletime),
       B(Bytes().U64(UINT64_MAX)), "60056-05-28T05:36:10.9551615Z"},
      {"systemtime", Prop("V", kSystemtime),
       B(Bytes().U16(2024).U16(3).U16(5).U16(1).U16(12).U16(34).U16(56).U16(
           789)),
       "2024-03-01T12:34:56.789Z"},
      {"binary",
       Prop("V", kBinary, OutType::kNull, 3),
       {0x00, 0xAB, 0x10},
       "0x00AB10"},
      {"binary of fixed length 0",
       WithFlags(Prop("V", kBinary), property_flag::kParamFixedLength),
       {},
       ""},
      {"binary shown as ipv4",
       Prop("V", kBinary, OutType::kIPv4, 4),
       {10, 1, 2, 3},
       "10.1.2.3"},
      {"binary shown as ipv6, length implied",
       Prop("V", kBinary, OutType::kIPv6),
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "2001:db8::1"},
      {"uint32 shown as ipv4",
       Prop("V", kUInt32, OutType::kIPv4),
       {10, 0, 0, 5},
       "10.0.0.5"},
      {"uint16 shown as port",
       Prop("V", kUInt16, OutType::kPort),
       {0x01, 0xBB},
       "443"},
      {"socket address v4", Prop("V", kBinary, OutType::kSocketAddress, 16),
       B(Bytes().U16(2).Raw({0x01, 0xBB, 10, 0, 0, 5}).U64(0)), "10.0.0.5:443"},
      {"socket address v6 with scope",
       Prop("V", kBinary, OutType::kSocketAddress, 28), B(std::move(sock6)),
       "[fe80::1%3]:8080"},
      {"socket address of unknown family",
       Prop("V", kBinary, OutType::kSocketAddress, 4),
       {0x63, 0x00, 0x12, 0x34},
       "0x63001234"},
      {"utf16 non-ascii", Prop("V", kUnicodeString),
       B(Bytes().Utf16(u"Gr\u00fc\u00dfe \u65e5")), "Gr\u00fc\u00dfe \u65e5"},
      {"utf16 surrogate pair", Prop("V", kUnicodeString),
       B(Bytes().Utf16(u"\U0001F30D!")), "\U0001F30D!"},
      {"utf16 high surrogate before the NUL", Prop("V", kUnicodeString),
       B(Bytes().U16('a').U16(0xD800).U16(0)), "a\uFFFD"},
      {"utf16 lone low surrogate", Prop("V", kUnicodeString),
       B(Bytes().U16(0xDC00).U16('b').U16(0)), "\uFFFDb"},
      {"utf16 surrogates in the wrong order", Prop("V", kUnicodeString),
       B(Bytes().U16(0xDC00).U16(0xD800).U16(0)), "\uFFFD\uFFFD"},
      {"utf16 empty", Prop("V", kUnicodeString), {0, 0}, ""},
      {"utf16 unterminated at the end of the data", Prop("V", kUnicodeString),
       B(Bytes().Utf16(u"abc", false)), "abc", 8, false},
      {"utf16 of fixed length, NUL padded",
       Prop("V", kUnicodeString, OutType::kNull, 4),
       B(Bytes().Utf16(u"ab", false).U16(0).U16(0)), "ab"},
      {"utf16 not terminated",
       Prop("V", kNonNullTerminatedString, OutType::kNull, 2),
       B(Bytes().Utf16(u"ok", false)), "ok"},
      {"ansi in the Western code page",
       Prop("V", kAnsiString),
       {'c', 'a', 'f', 0xE9, 0x20, 0x80, 0x9F, 0},
       "caf\u00e9 \u20ac\u0178"},
      {"ansi unterminated at the end of the data",
       Prop("V", kAnsiString),
       {'x', 'y'},
       "xy",
       8,
       false},
      {"ansi marked utf8, ill-formed bytes replaced",
       Prop("V", kAnsiString, OutType::kUtf8),
       {'h', 0xC3, 0xA9, 0xFF, 0xC0, 0x80, 0xED, 0xA0, 0x80, 0},
       "h\u00e9\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"manifest counted string", Prop("V", kManifestCountedString),
       B(Bytes().U16(6).Utf16(u"abc", false)), "abc"},
      {"reversed counted string", Prop("V", kReversedCountedString),
       B(Bytes().Raw({0x00, 0x04}).Utf16(u"hi", false)), "hi"},
      {"counted ansi string",
       Prop("V", kCountedAnsiString),
       {3, 0, 'x', 'y', 'z'},
       "xyz"},
      {"counted binary",
       Prop("V", kManifestCountedBinary),
       {2, 0, 0xDE, 0xAD},
       "0xDEAD"},
      {"unicode char", Prop("V", kUnicodeChar), {0xE9, 0x00}, "\u00e9"},
      {"ansi char", Prop("V", kAnsiChar), {0xE9}, "\u00e9"},
  };
}

TEST(FormatScalarTest, RendersAsWindowsShowsIt) {
  for (const auto& c : ScalarCases()) {
    SCOPED_TRACE(c.name);
    std::vector<PropertySchema> props = {c.prop};
    std::vector<std::uint8_t> data = c.data;
    PropertyMap want = {{"V", c.want}};
    if (c.followed) {
      props.push_back(Prop("After", kUInt8));
      data.push_back(0x7E);
      want["After"] = "126";
    }
    const Formatter f(Template("Test-Provider", props));
    const Formatted got = FormatExact(f, data, c.pointerSize);
    EXPECT_EQ(ErrorText(got), "");
    EXPECT_EQ(got.properties, want);
  }
}

// --- Addresses and ports in network order --------------------------------

// The address and port out-types read their bytes in network order; without
// them the same bytes are numbers, whatever the property's name.
TEST(FormatNetworkOrderTest, AddressAndPortOutTypes) {
  struct Case {
    const char* name;
    PropertySchema prop;
    std::vector<std::uint8_t> data;
    std::string want;
  };
  const std::vector<std::uint8_t> v4 = {10, 0, 0, 5};
  const std::vector<std::uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                        0,    0,    0,    0,    0, 0, 0, 1};
  const std::vector<std::uint8_t> port = {0x01, 0xBB};
  const std::vector<Case> cases = {
      {"uint32 ipv4", Prop("daddr", kUInt32, OutType::kIPv4), v4, "10.0.0.5"},
      {"uint32 without out-type", Prop("daddr", kUInt32), v4, "83886090"},
      {"uint16 port", Prop("dport", kUInt16, OutType::kPort), port, "443"},
      {"uint16 without out-type", Prop("dport", kUInt16), port, "47873"},
      {"binary ipv6, length 16", Prop("daddr", kBinary, OutType::kIPv6, 16), v6,
       "2001:db8::1"},
      {"binary ipv6, no length", Prop("saddr", kBinary, OutType::kIPv6), v6,
       "2001:db8::1"},
      {"binary ipv4, length 4", Prop("a", kBinary, OutType::kIPv4, 4), v4,
       "10.0.0.5"},
      {"binary without out-type", Prop("daddr", kBinary, OutType::kNull, 16),
       v6, "0x20010DB8000000000000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Formatter f(
        Template("Any-Provider", {c.prop, Prop("After", InType::kUInt8)}));
    std::vector<std::uint8_t> data = c.data;
    data.push_back(1);
    const Formatted got = FormatExact(f, data);
    EXPECT_EQ(ErrorText(got), "");
    EXPECT_EQ(got.properties,
              (PropertyMap{{c.prop.name, c.want}, {"After", "1"}}));
  }
}

// --- Address texts
// ------------------------------------------------------------

std::array<std::uint8_t, 16> Groups(std::array<std::uint16_t, 8> g) {
  std::array<std::uint8_t, 16> a{};
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
    a[2 * i + 1] = static_cast<std::uint8_t>(g[i]);
  }
  return a;
}

TEST(AddressTextTest, IPv6IsInRfc5952Form) {
  struct Case {
    const char* name;
    std::array<std::uint16_t, 8> groups;
    const char* want;
  };
  const Case cases[] = {
      {"documentation host", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {"unspecified", {0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {"loopback", {0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {"trailing zeros", {1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {"single zero group kept",
       {0x2001, 0xdb8, 0, 1, 1, 1, 1, 1},
       "2001:db8:0:1:1:1:1:1"},
      {"longest run shortened", {0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {"first of equal runs shortened",
       {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1},
       "2001:db8::1:0:0:1"},
      {"lower case, no leading zeros",
       {0x2001, 0x0DB8, 0xABCD, 0x0012, 0x0, 0x0, 0xFFFF, 0x000F},
       "2001:db8:abcd:12::ffff:f"},
      {"no zero group",
       {0x2001, 0xdb8, 0xaaaa, 0xbbbb, 0xcccc, 0xdddd, 0xeeee, 0xaaaa},
       "2001:db8:aaaa:bbbb:cccc:dddd:eeee:aaaa"},
      {"link-local",
       {0xfe80, 0, 0, 0, 0x215, 0x5dff, 0xfe01, 0xa2b},
       "fe80::215:5dff:fe01:a2b"},
      {"ipv4-mapped",
       {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304},
       "::ffff:1.2.3.4"},
      {"ipv4-compatible is not mixed",
       {0, 0, 0, 0, 0, 0, 0x0102, 0x0304},
       "::102:304"},
      {"ffff elsewhere is not mapped",
       {0, 0, 0, 0, 1, 0xffff, 0x0102, 0x0304},
       "::1:ffff:102:304"},
  };
  for (const auto& c : cases) {
    const auto bytes = Groups(c.groups);
    EXPECT_EQ(IPv6Text(bytes), c.want) << c.name;
  }
}

TEST(AddressTextTest, IPv4IsDottedInNetworkOrder) {
  const std::uint8_t a[4] = {192, 168, 0, 255};
  EXPECT_EQ(IPv4Text(a), "192.168.0.255");
  const std::uint8_t z[4] = {0, 0, 0, 0};
  EXPECT_EQ(IPv4Text(z), "0.0.0.0");
}

// Every kind of unit, at every offset in and after a run of ASCII, comes
// out as it does alone.
TEST(Utf16TextTest, EveryKindOfUnitAtEveryOffsetOfAnAsciiRun) {
  const struct {
    const char* name;
    std::u16string units;
    std::string utf8;
  } pieces[] = {
      {"two-byte form", u"\u00fc", "\xc3\xbc"},
      {"lowest two-byte unit", u"\u0080", "\xc2\x80"},
      {"ASCII low byte, non-zero high byte", u"\u0141", "\xc5\x81"},
      {"ASCII in the high byte", u"\u4100", "\xe4\x84\x80"},
      {"three-byte form", u"\u65e5", "\xe6\x97\xa5"},
      {"surrogate pair", u"\U0001F30D", "\xf0\x9f\x8c\x8d"},
      {"lone high surrogate", std::u16string(1, char16_t{0xD800}),
       "\xef\xbf\xbd"},
      {"lone low surrogate", std::u16string(1, char16_t{0xDC00}),
       "\xef\xbf\xbd"},
  };
  for (const auto& piece : pieces) {
    for (std::size_t before = 0; before <= 9; ++before) {
      for (std::size_t after : {0u, 1u, 3u, 4u, 7u}) {
        const std::u16string text = std::u16string(before, u'a') + piece.units +
                                    std::u16string(after, u'z');
        std::vector<std::uint8_t> bytes;
        for (const char16_t u : text) {
          bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
          bytes.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        EXPECT_EQ(Utf16Text(bytes), std::string(before, 'a') + piece.utf8 +
                                        std::string(after, 'z'))
            << piece.name << ", " << before << " before, " << after << " after";
      }
    }
  }
}

// Integers are written in place, digit pairs from the end: every length,
// each side of every power of ten, both ends of every type, after texts
// already in the string, must come out as std::to_chars writes them.
template <typename T>
std::string ToChars(T v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

template <typename T>
void ExpectDecimalAsToChars(T v) {
  for (const std::string prefix : {"", "0x", "fourteen bytes"}) {
    std::string got = prefix;
    values::AppendDec(got, v);
    ASSERT_EQ(got, prefix + ToChars(v)) << +v;
  }
}

TEST(DecimalTest, IntegersAsToCharsWritesThem) {
  std::vector<std::uint64_t> edges = {0, UINT64_MAX, UINT64_MAX - 1};
  for (std::uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    edges.insert(edges.end(), {p - 1, p, p + 1, 10 * p - 1});
  }
  for (const std::uint64_t e : edges) {
    ExpectDecimalAsToChars(e);
    ExpectDecimalAsToChars(static_cast<std::int64_t>(e));
    ExpectDecimalAsToChars(-static_cast<std::int64_t>(e / 2));
    ExpectDecimalAsToChars(static_cast<std::uint32_t>(e));
    ExpectDecimalAsToChars(static_cast<std::int32_t>(e));
    ExpectDecimalAsToChars(static_cast<unsigned>(e & 0xFFFF));
  }
  ExpectDecimalAsToChars(INT64_MIN);
  ExpectDecimalAsToChars(INT64_MAX);
  ExpectDecimalAsToChars(INT32_MIN);
  ExpectDecimalAsToChars(std::int8_t{-128});
  ExpectDecimalAsToChars(std::uint8_t{255});
}

TEST(DecimalTest, PaddedToEveryWidth) {
  for (const std::uint64_t v :
       {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{42},
        std::uint64_t{1234567}, std::uint64_t{10000000}, UINT64_MAX}) {
    for (int width = 0; width <= 22; ++width) {
      std::string want = ToChars(v);
      if (static_cast<int>(want.size()) < width) {
        want.insert(0, static_cast<std::size_t>(width) - want.size(), '0');
      }
      std::string got = "T";
      values::AppendPadded(got, v, width);
      EXPECT_EQ(got, "T" + want) << v << " to width " << width;
    }
  }
}

// Every pattern of zero groups, with groups of every digit count: the
// address as RFC 5952 and printf's %x give it, written out plainly.
TEST(AddressTextTest, IPv6EveryPatternOfZeroGroups) {
  const std::uint16_t values[] = {0x1, 0xab, 0x123, 0xfedc, 0x10, 0x1000};
  for (unsigned zeros = 0; zeros < 256; ++zeros) {
    std::array<std::uint16_t, 8> g;
    for (int i = 0; i < 8; ++i) {
      g[i] = (zeros >> i & 1) ? 0 : values[(i + zeros) % 6];
    }
    int best = -1, bestLen = 1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > bestLen) best = i, bestLen = j - i;
    }
    std::string want;
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        want += "::";
        i += bestLen - 1;
        continue;
      }
      if (!want.empty() && want.back() != ':') want += ':';
      char hex[8];
      std::snprintf(hex, sizeof hex, "%x", g[i]);
      want += hex;
    }
    // (No group is ffff, so none is IPv4-mapped.)
    EXPECT_EQ(IPv6Text(Groups(g)), want) << "zero groups " << zeros;
  }
}

TEST(AddressTextTest, IPv4EveryByteValue) {
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint8_t a[4] = {static_cast<std::uint8_t>(b), 0, 99,
                               static_cast<std::uint8_t>(255 - b)};
    EXPECT_EQ(IPv4Text(a),
              std::to_string(b) + ".0.99." + std::to_string(255 - b));
  }
}

}  // namespace
}  // namespace sorix::etw
