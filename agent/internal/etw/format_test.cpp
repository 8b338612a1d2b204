#include "agent/internal/etw/format.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/internal/etw/format_fixtures.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

using fixtures::Bytes;
using fixtures::Prop;
using fixtures::Template;
using enum InType;

// Formats from a heap block of exactly the data's size, so that ASan
// reports any read past the end.
Formatted FormatExact(const Formatter& f, const std::uint8_t* p, std::size_t n,
                      int pointerSize = 8, Fallback* fallback = nullptr) {
  auto block = std::make_unique<std::uint8_t[]>(n);
  if (n > 0) std::memcpy(block.get(), p, n);
  return f.Format({block.get(), n}, pointerSize, fallback);
}

Formatted FormatExact(const Formatter& f, const std::vector<std::uint8_t>& d,
                      int pointerSize = 8, Fallback* fallback = nullptr) {
  return FormatExact(f, d.data(), d.size(), pointerSize, fallback);
}

std::string ErrorText(const Formatted& r) {
  return r.error ? r.error->message() : "";
}

bool ValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80                 ? 1
              : b >= 0xC2 && b <= 0xDF ? 2
              : b >= 0xE0 && b <= 0xEF ? 3
              : b >= 0xF0 && b <= 0xF4 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = c << 6 | (cb & 0x3F);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

bool AllTextsValidUtf8(const PropertyMap& m) {
  for (const auto& [name, v] : m) {
    if (!ValidUtf8(name)) return false;
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (!ValidUtf8(*s)) return false;
    } else if (const auto* l = std::get_if<TextList>(&v)) {
      for (const auto& t : *l) {
        if (!ValidUtf8(t)) return false;
      }
    } else {
      for (const auto& st : std::get<StructList>(v)) {
        for (const auto& [k, t] : st) {
          if (!ValidUtf8(k) || !ValidUtf8(t)) return false;
        }
      }
    }
  }
  return true;
}

// --- The events the agent reads -------------------------------------------

TEST(FormatEventsTest, EachFixtureGivesItsPropertiesExactly) {
  for (const auto& fx : fixtures::AllEvents()) {
    SCOPED_TRACE(fx.name);
    const Formatter f(fx.schema);
    Formatted got = FormatExact(f, fx.data);
    EXPECT_EQ(ErrorText(got), "");
    EXPECT_EQ(got.properties, fx.want);

    Record r;
    std::move(got).MoveTo(r);
    ASSERT_TRUE(r.eventData.has_value());
    EXPECT_EQ(*r.eventData, fx.want);
    EXPECT_FALSE(r.userData.has_value());
  }
}

TEST(FormatEventsTest, UserDataTemplateFillsUserDataOnly) {
  EventSchema s = Template("P", {Prop("A", kUInt8)});
  s.userData = true;
  const std::vector<std::uint8_t> data = {7};
  Record r;
  FormatExact(Formatter(s), data).MoveTo(r);
  EXPECT_FALSE(r.eventData.has_value());
  ASSERT_TRUE(r.userData.has_value());
  EXPECT_EQ(*r.userData, (PropertyMap{{"A", "7"}}));
}

// Every shorter buffer gives a subset of the properties: each one present is
// the full event's value, or (a string cut by the end of the data) a prefix
// of it; whenever one is missing, the error says why.
TEST(FormatEventsTest, TruncatedAtEveryLengthGivesPartialValuesAndError) {
  for (const auto& fx : fixtures::AllEvents()) {
    const Formatter f(fx.schema);
    for (std::size_t len = 0; len < fx.data.size(); ++len) {
      SCOPED_TRACE(fx.name + " cut to " + std::to_string(len));
      const Formatted got = FormatExact(f, fx.data.data(), len);
      for (const auto& [name, value] : got.properties) {
        const auto it = fx.want.find(name);
        ASSERT_NE(it, fx.want.end()) << name;
        if (value == it->second) continue;
        const auto* s = std::get_if<std::string>(&value);
        ASSERT_NE(s, nullptr) << name;
        std::string part = *s;
        // A surrogate pair cut in half ends in U+FFFD.
        if (part.ends_with("\xEF\xBF\xBD")) part.resize(part.size() - 3);
        EXPECT_TRUE(std::get<std::string>(it->second).starts_with(part))
            << name << ": " << *s;
      }
      if (got.properties.size() < fx.want.size()) {
        EXPECT_TRUE(got.error.has_value());
      }
    }
  }
}

// Random bytes, and the real events with bytes overwritten at random: no
// crash, no read outside the buffer (under ASan), valid UTF-8 throughout,
// and an error whenever a property is missing.
TEST(FormatEventsTest, GarbageNeverBreaksTheFormatter) {
  std::mt19937 rng(20240301);
  for (const auto& fx : fixtures::AllEvents()) {
    SCOPED_TRACE(fx.name);
    const Formatter f(fx.schema);
    for (int round = 0; round < 400; ++round) {
      std::vector<std::uint8_t> data;
      if (round % 2 == 0) {
        data.resize(rng() % (2 * fx.data.size() + 1));
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      } else {
        data = fx.data;
        for (int k = rng() % 6; k >= 0; --k) {
          data[rng() % data.size()] = static_cast<std::uint8_t>(rng());
        }
        data.resize(rng() % (data.size() + 1));
      }
      const Formatted got = FormatExact(f, data, round % 4 < 2 ? 8 : 4);
      EXPECT_TRUE(AllTextsValidUtf8(got.properties)) << "round " << round;
      if (got.properties.size() < fx.want.size()) {
        EXPECT_TRUE(got.error.has_value()) << "round " << round;
      }
    }
  }
}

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

// --- Kernel-Network addresses and ports ----------------------------------

TEST(FormatKernelNetworkTest, AddressesAndPortsReadAsPeopleReadThem) {
  struct Case {
    const char* name;
    const char* provider;
    PropertySchema prop;
    std::vector<std::uint8_t> data;
    std::string want;
  };
  const std::vector<std::uint8_t> v4 = {10, 0, 0, 5};
  const std::vector<std::uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                        0,    0,    0,    0,    0, 0, 0, 1};
  const std::vector<std::uint8_t> port = {0x01, 0xBB};
  const char* kn = fixtures::kKernelNetwork;
  const std::vector<Case> cases = {
      {"daddr without out-type", kn, Prop("daddr", kUInt32), v4, "10.0.0.5"},
      {"saddr said to be hexint32", kn,
       Prop("saddr", kUInt32, OutType::kHexInt32), v4, "10.0.0.5"},
      {"daddr said to be ipv4", kn, Prop("daddr", kUInt32, OutType::kIPv4), v4,
       "10.0.0.5"},
      {"dport without out-type", kn, Prop("dport", kUInt16), port, "443"},
      {"sport said to be hexint16", kn,
       Prop("sport", kUInt16, OutType::kHexInt16), port, "443"},
      {"dport said to be port", kn, Prop("dport", kUInt16, OutType::kPort),
       port, "443"},
      {"v6 daddr, length 16", kn, Prop("daddr", kBinary, OutType::kNull, 16),
       v6, "2001:db8::1"},
      {"v6 saddr, no length", kn, Prop("saddr", kBinary), v6, "2001:db8::1"},
      {"v6 daddr said to be hex", kn,
       Prop("daddr", kBinary, OutType::kHexBinary, 16), v6, "2001:db8::1"},
      {"other property untouched", kn, Prop("mss", kUInt16), port, "47873"},
      {"other provider untouched", "Microsoft-Windows-TCPIP",
       Prop("daddr", kUInt32), v4, "83886090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Formatter f(
        Template(c.provider, {c.prop, Prop("After", InType::kUInt8)}));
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

// --- Lengths, counts, structures and faults ---------------------------------

PropertySchema CountFrom(PropertySchema p, std::uint16_t from) {
  p.flags |= property_flag::kParamCount;
  p.count = from;
  return p;
}

PropertySchema LengthFrom(PropertySchema p, std::uint16_t from) {
  p.flags |= property_flag::kParamLength;
  p.length = from;
  return p;
}

PropertySchema Struct(const char* name, std::uint16_t start,
                      std::uint16_t members, std::uint16_t count = 1) {
  PropertySchema p;
  p.name = name;
  p.flags = property_flag::kStruct;
  p.structStart = start;
  p.memberCount = members;
  p.count = count;
  return p;
}

EventSchema WithTop(EventSchema s, std::uint32_t top) {
  s.topLevelCount = top;
  return s;
}

struct SchemaCase {
  const char* name;
  EventSchema schema;
  std::vector<std::uint8_t> data;
  PropertyMap want;
  std::string wantError;
  int pointerSize = 8;
};

std::vector<SchemaCase> SchemaCases() {
  PropertySchema fixedCountOne = Prop("Items", kUInt32);
  fixedCountOne.flags = property_flag::kParamFixedCount;
  PropertySchema threeShorts = Prop("Items", kUInt16);
  threeShorts.count = 3;
  PropertySchema twoBytes = Prop("Vals", kUInt8);
  twoBytes.count = 2;
  PropertySchema emptyBinary =
      WithFlags(Prop("E", kBinary), property_flag::kParamFixedLength);

  return {
      {"count from an earlier property",
       Template("P",
                {Prop("Count", kUInt16), CountFrom(Prop("Items", kUInt32), 0)}),
       B(Bytes().U16(3).U32(1).U32(2).U32(3)),
       {{"Count", "3"}, {"Items", TextList{"1", "2", "3"}}},
       ""},
      {"count of zero is an empty list",
       Template("P",
                {Prop("Count", kUInt8), CountFrom(Prop("Items", kUInt32), 0),
                 Prop("After", kUInt8)}),
       {0, 9},
       {{"Count", "0"}, {"Items", TextList{}}, {"After", "9"}},
       ""},
      {"fixed count",
       Template("P", {threeShorts}),
       B(Bytes().U16(7).U16(8).U16(9)),
       {{"Items", TextList{"7", "8", "9"}}},
       ""},
      {"fixed count of one is still a list",
       Template("P", {fixedCountOne}),
       B(Bytes().U32(7)),
       {{"Items", TextList{"7"}}},
       ""},
      {"array of strings",
       Template("P",
                {Prop("N", kUInt8), CountFrom(Prop("S", kUnicodeString), 0)}),
       B(Bytes().U8(2).Utf16(u"one").Utf16(u"")),
       {{"N", "2"}, {"S", TextList{"one", ""}}},
       ""},
      {"binary length from an earlier property",
       Template("P",
                {Prop("Len", kUInt16), LengthFrom(Prop("Blob", kBinary), 0),
                 Prop("After", kUInt8)}),
       {3, 0, 0xAA, 0xBB, 0xCC, 0x7E},
       {{"Len", "3"}, {"Blob", "0xAABBCC"}, {"After", "126"}},
       ""},
      {"string length from an earlier property is in characters",
       Template("P", {Prop("Len", kUInt32),
                      LengthFrom(Prop("Name", kUnicodeString), 0),
                      Prop("After", kUInt8)}),
       B(Bytes().U32(3).Utf16(u"abc", false).U8(0x7E)),
       {{"Len", "3"}, {"Name", "abc"}, {"After", "126"}},
       ""},
      {"structures with their count from a property",
       WithTop(
           Template("P",
                    {Prop("Count", kUInt8), CountFrom(Struct("Entry", 3, 2), 0),
                     Prop("Tail", kUInt8), Prop("Name", kUnicodeString),
                     Prop("Port", kUInt16, OutType::kPort)}),
           3),
       B(Bytes().U8(2).Utf16(u"a").Raw({0, 80}).Utf16(u"b").Raw({1, 0xBB}).U8(
           9)),
       {{"Count", "2"},
        {"Tail", "9"},
        {"Structures", StructList{{{"Name", "a"}, {"Port", "80"}},
                                  {{"Name", "b"}, {"Port", "443"}}}}},
       ""},
      {"two structure properties share one list",
       WithTop(Template("P", {Struct("First", 2, 1), Struct("Second", 3, 1),
                              Prop("X", kUInt8), Prop("Y", kUInt8)}),
               2),
       {1, 2},
       {{"Structures", StructList{{{"X", "1"}}, {{"Y", "2"}}}}},
       ""},
      {"member array keyed by index",
       WithTop(Template("P", {Struct("S", 1, 1), twoBytes}), 1),
       {4, 5},
       {{"Structures", StructList{{{"Vals[0]", "4"}, {"Vals[1]", "5"}}}}},
       ""},
      {"member length from an earlier member",
       WithTop(Template("P", {Struct("S", 1, 2, 2), Prop("L", kUInt8),
                              LengthFrom(Prop("D", kBinary), 1)}),
               1),
       {1, 0xAA, 2, 0xBB, 0xCC},
       {{"Structures", StructList{{{"L", "1"}, {"D", "0xAA"}},
                                  {{"L", "2"}, {"D", "0xBBCC"}}}}},
       ""},
      {"unknown in-type of known length is skipped",
       Template("P",
                {Prop("A", kUInt8), Prop("X", InType{24}, OutType::kNull, 2),
                 Prop("B", kUInt8)}),
       {1, 0xFF, 0xFF, 2},
       {{"A", "1"}, {"B", "2"}},
       "etw: property X: in-type 24 is not supported; skipped"},
      {"unknown in-type of unknown size stops",
       Template("P",
                {Prop("A", kUInt8), Prop("X", InType{999}), Prop("B", kUInt8)}),
       {1, 0xFF, 2},
       {{"A", "1"}},
       "etw: property X: in-type 999 is not supported and its size is "
       "unknown"},
      {"short data keeps what came before",
       Template("P",
                {Prop("A", kUInt8), Prop("B", kUInt32), Prop("C", kUInt8)}),
       {1, 2, 3},
       {{"A", "1"}},
       "etw: property B: needs 4 bytes, 2 left"},
      {"string ending in half a character",
       Template("P", {Prop("S", kUnicodeString)}),
       {'a', 0, 'b'},
       {{"S", "a"}},
       "etw: property S: string ends in half a character"},
      {"string length beyond the data",
       Template("P", {Prop("Len", kUInt8),
                      LengthFrom(Prop("Name", kUnicodeString), 0)}),
       B(Bytes().U8(4).Utf16(u"abc", false)),
       {{"Len", "4"}},
       "etw: property Name: needs 8 bytes, 6 left"},
      {"string length whose byte count overflows",
       Template("P", {Prop("Len", kUInt64),
                      LengthFrom(Prop("Name", kUnicodeString), 0)}),
       B(Bytes().U64(0x8000000000000001).Utf16(u"ab", false)),
       {{"Len", "9223372036854775809"}},
       "etw: property Name: needs 18446744073709551615 bytes, 4 left"},
      {"unterminated ansi string takes the rest of the data",
       Template("P", {Prop("S", kAnsiString), Prop("B", kUInt16)}),
       {'x', 'y'},
       {{"S", "xy"}},
       "etw: property B: needs 2 bytes, 0 left"},
      {"counted string longer than the data",
       Template("P", {Prop("S", kManifestCountedString)}),
       B(Bytes().U16(8).Utf16(u"ab", false)),
       {},
       "etw: property S: needs 10 bytes, 6 left"},
      {"wbem sid shorter than its token",
       Template("P", {Prop("S", kWbemSid)}),
       B(Bytes().U32(1).U32(2)),
       {},
       "etw: property S: needs 16 bytes, 8 left"},
      {"a name given twice keeps the first value",
       Template("P", {Prop("A", kUInt8), Prop("A", kUInt8), Prop("B", kUInt8)}),
       {1, 2, 3},
       {{"A", "1"}, {"B", "3"}},
       ""},
      {"bytes after the last property are ignored",
       Template("P", {Prop("A", kUInt8)}),
       {1, 2, 3},
       {{"A", "1"}},
       ""},
      {"count from a later property",
       Template("P",
                {CountFrom(Prop("Items", kUInt8), 1), Prop("Count", kUInt8)}),
       {1, 1},
       {},
       "etw: property Items: its count is taken from property 1, which does "
       "not come before it"},
      {"length from a string",
       Template("P", {Prop("S", kUnicodeString),
                      LengthFrom(Prop("Blob", kBinary), 0)}),
       B(Bytes().Utf16(u"x").U8(1)),
       {{"S", "x"}},
       "etw: property Blob: its length is taken from property 0, which holds "
       "no usable number"},
      {"negative count",
       Template("P", {Prop("N", kInt32), CountFrom(Prop("Items", kUInt8), 0)}),
       B(Bytes().U32(0xFFFFFFFF).U8(1)),
       {{"N", "-1"}},
       "etw: property Items: its count is taken from property 0, which holds "
       "no usable number"},
      {"huge count of empty elements",
       Template("P", {Prop("N", kUInt32), CountFrom(emptyBinary, 0)}),
       B(Bytes().U32(1000000)),
       {{"N", "1000000"}},
       "etw: property E: its count 1000000 is too large for its data"},
      {"huge count runs out of data",
       Template("P", {Prop("N", kUInt32), CountFrom(Prop("E", kUInt32), 0)}),
       B(Bytes().U32(4000000000u).U32(1).U32(2)),
       {{"N", "4000000000"}},
       "etw: property E: needs 4 bytes, 0 left"},
      {"structure members outside the template",
       WithTop(Template("P", {Prop("A", kUInt8), Struct("S", 2, 5),
                              Prop("M", kUInt8)}),
               2),
       {1, 2},
       {{"A", "1"}},
       "etw: property S: its members are not in the template"},
      {"structure inside a structure",
       WithTop(Template("P", {Struct("Outer", 1, 1), Struct("Inner", 2, 1),
                              Prop("M", kUInt8)}),
               1),
       {1},
       {},
       "etw: property Outer: a structure inside a structure is not supported"},
      {"template lists more than it describes",
       WithTop(Template("P", {Prop("A", kUInt8)}), 3),
       {1},
       {{"A", "1"}},
       "etw: the template lists 3 properties but describes 1"},
      {"pointer size unknown",
       Template("P", {Prop("A", kUInt8), Prop("Ptr", kPointer)}),
       {1, 0, 0, 0, 0, 0, 0, 0, 0},
       {{"A", "1"}},
       "etw: property Ptr: pointer size 0 is not supported",
       0},
      {"invalid SID",
       Template("P", {Prop("S", kSid)}),
       {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},
       {},
       "etw: property S: not a valid SID"},
      {"SID longer than the data",
       Template("P", {Prop("S", kSid)}),
       {1, 2, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},
       {},
       "etw: property S: needs 16 bytes, 12 left"},
  };
}

TEST(FormatSchemaTest, LengthsCountsStructuresAndFaults) {
  for (const auto& c : SchemaCases()) {
    SCOPED_TRACE(c.name);
    const Formatter f(c.schema);
    const Formatted got = FormatExact(f, c.data, c.pointerSize);
    EXPECT_EQ(ErrorText(got), c.wantError);
    EXPECT_EQ(got.properties, c.want);
  }
}

// A structure array and the member array of each element both take their
// count from the data: each count alone is allowed, but their product of
// elements without bytes must not grow the map without bound.
TEST(FormatSchemaTest, EmptyElementsAreBoundedAcrossStructureArrays) {
  PropertySchema structs = CountFrom(Struct("S", 2, 1), 0);
  PropertySchema empty = CountFrom(
      WithFlags(Prop("E", kBinary), property_flag::kParamFixedLength), 0);
  const Formatter f(
      WithTop(Template("P", {Prop("N", kUInt16), structs, empty}), 2));
  const Formatted got = FormatExact(f, B(Bytes().U16(1000)));
  EXPECT_EQ(ErrorText(got),
            "etw: property E: more than 65535 elements of no bytes in the "
            "event");
  ASSERT_NE(got.properties.get("Structures"), nullptr);
  const auto& list = std::get<StructList>(*got.properties.get("Structures"));
  // Each whole structure held 1000 empty elements and took none itself.
  EXPECT_EQ(list.size(), 65535u / 1001);
  for (const auto& fields : list) {
    ASSERT_EQ(fields.size(), 1000u);
    EXPECT_EQ(fields.at("E[999]"), "");
  }

  // Within the allowance the same schema reads every element.
  const Formatted small = FormatExact(f, B(Bytes().U16(60)));
  EXPECT_EQ(ErrorText(small), "");
  ASSERT_NE(small.properties.get("Structures"), nullptr);
  EXPECT_EQ(std::get<StructList>(*small.properties.get("Structures")).size(),
            60u);
}

// --- Fallback for what the formatter cannot render ---------------------------

class FakeFallback : public Fallback {
 public:
  struct Seen {
    std::string name;
    std::size_t dataSize;
    std::uint32_t length;
    int pointerSize;
  };

  explicit FakeFallback(std::optional<FallbackText> answer)
      : answer_(std::move(answer)) {}

  std::optional<FallbackText> Render(const FallbackRequest& req) override {
    seen.push_back(
        {req.property.name, req.data.size(), req.length, req.pointerSize});
    return answer_;
  }

  std::vector<Seen> seen;

 private:
  std::optional<FallbackText> answer_;
};

TEST(FormatFallbackTest, RendersUnknownInTypeAndParsingGoesOn) {
  const Formatter f(Template(
      "P", {Prop("A", kUInt8), Prop("X", InType{999}), Prop("B", kUInt8)}));
  FakeFallback fb(FallbackText{"rendered", 3});
  const Formatted got =
      FormatExact(f, {1, 0xAA, 0xBB, 0xCC, 2}, /*pointerSize=*/4, &fb);
  EXPECT_EQ(ErrorText(got), "");
  EXPECT_EQ(got.properties,
            (PropertyMap{{"A", "1"}, {"X", "rendered"}, {"B", "2"}}));
  ASSERT_EQ(fb.seen.size(), 1u);
  EXPECT_EQ(fb.seen[0].name, "X");
  EXPECT_EQ(fb.seen[0].dataSize, 4u);  // from X's first byte to the end
  EXPECT_EQ(fb.seen[0].pointerSize, 4);
}

TEST(FormatFallbackTest, ClaimingMissingBytesStops) {
  const Formatter f(Template("P", {Prop("X", InType{999}), Prop("B", kUInt8)}));
  FakeFallback fb(FallbackText{"too long", 10});
  const Formatted got = FormatExact(f, {1, 2, 3}, 8, &fb);
  EXPECT_EQ(ErrorText(got), "etw: property X: rendered from 10 bytes, 3 left");
  EXPECT_TRUE(got.properties.empty());
}

TEST(FormatFallbackTest, DecliningLeavesTheUsualHandling) {
  const Formatter f(Template(
      "P", {Prop("X", InType{999}, OutType::kNull, 1), Prop("B", kUInt8)}));
  FakeFallback fb(std::nullopt);
  const Formatted got = FormatExact(f, {0xFF, 2}, 8, &fb);
  EXPECT_EQ(ErrorText(got),
            "etw: property X: in-type 999 is not supported; skipped");
  EXPECT_EQ(got.properties, (PropertyMap{{"B", "2"}}));
  ASSERT_EQ(fb.seen.size(), 1u);
  EXPECT_EQ(fb.seen[0].length, 1u);
}

TEST(FormatFallbackTest, ErrorCodeOutTypeAsksFallbackElseDecimal) {
  const Formatter f(
      Template("P", {Prop("Status", kUInt32, OutType::kHResult)}));
  const std::vector<std::uint8_t> data = B(Bytes().U32(0x80070005));

  FakeFallback fb(FallbackText{"Access is denied.", 4});
  EXPECT_EQ(FormatExact(f, data, 8, &fb).properties,
            (PropertyMap{{"Status", "Access is denied."}}));
  EXPECT_EQ(FormatExact(f, data).properties,
            (PropertyMap{{"Status", "2147942405"}}));
}

TEST(FormatFallbackTest, NotAskedForWhatTheFormatterRenders) {
  for (const auto& fx : fixtures::AllEvents()) {
    FakeFallback fb(FallbackText{"wrong", 0});
    const Formatted got = FormatExact(Formatter(fx.schema), fx.data, 8, &fb);
    EXPECT_EQ(got.properties, fx.want) << fx.name;
    EXPECT_TRUE(fb.seen.empty()) << fx.name;
  }
}

}  // namespace
}  // namespace sorix::etw
