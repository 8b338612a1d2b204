/*
 * Tests the block parsers, the template writer and the event-ID filter. Valid templates are
 * written by TraceEventInfoBlock, parsed back and compared field by field, while a separate test
 * reads the written bytes at literal offsets. Malformed input is made by changing one field of a
 * good block or cutting it short, and the exact error message shows which check caught it. The
 * parsers are reached through ParseExact, which gives them a buffer with no spare bytes.
 */
#include "agent/internal/etw/tdh_layout.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/etw/format_fixtures.h"
#include "agent/internal/etw/tdh_layout_fixtures.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

using fixtures::Prop;
using fixtures::ProviderListBlock;
using fixtures::Template;
using enum InType;

// Parses from a heap block of exactly the bytes' size, so that ASan reports
// any read past the end.
template <typename Parse>
auto ParseExact(Parse parse, const std::vector<std::uint8_t>& bytes,
                std::size_t n) {
  auto block = std::make_unique<std::uint8_t[]>(n);
  // `n` may be less than the vector's size, which is how truncated blocks are made, but must not
  // exceed it. An empty vector may have a null data pointer, which memcpy must not be given. The
  // buffer is freed on return, so a parse result has to own its strings.
  if (n > 0) std::memcpy(block.get(), bytes.data(), n);
  return parse(std::span<const std::uint8_t>(block.get(), n));
}

base::Result<EventSchema> ParseTei(const std::vector<std::uint8_t>& b,
                                   std::size_t n) {
  return ParseExact(ParseTraceEventInfo, b, n);
}
base::Result<EventSchema> ParseTei(const std::vector<std::uint8_t>& b) {
  return ParseTei(b, b.size());
}

void ExpectSameSchema(const EventSchema& want, const EventSchema& got,
                      const std::string& name) {
  EXPECT_EQ(got.provider, want.provider) << name;
  EXPECT_EQ(got.userData, want.userData) << name;
  EXPECT_EQ(got.topLevelCount, want.topLevelCount) << name;
  // A mismatch here leaves this function before the loop can index past the shorter list; the
  // calling test still goes on.
  ASSERT_EQ(got.properties.size(), want.properties.size()) << name;
  for (std::size_t i = 0; i < want.properties.size(); ++i) {
    const PropertySchema& w = want.properties[i];
    const PropertySchema& g = got.properties[i];
    const std::string where = name + " property " + std::to_string(i);
    EXPECT_EQ(g.name, w.name) << where;
    EXPECT_EQ(g.flags, w.flags) << where;
    EXPECT_EQ(g.inType, w.inType) << where;
    EXPECT_EQ(g.outType, w.outType) << where;
    EXPECT_EQ(g.structStart, w.structStart) << where;
    EXPECT_EQ(g.memberCount, w.memberCount) << where;
    EXPECT_EQ(g.count, w.count) << where;
    EXPECT_EQ(g.length, w.length) << where;
  }
}

// The templates of the agent's events, written as TDH lays them out and read
// back, format their events as the templates themselves do.
TEST(ParseTraceEventInfo, AgentEventsRoundTrip) {
  for (const auto& ev : fixtures::AllEvents()) {
    auto parsed = ParseTei(TraceEventInfoBlock(ev.schema));
    ASSERT_TRUE(parsed) << ev.name << ": " << parsed.error().message();
    // Must come before the next step, which moves the schema out of `parsed`.
    ExpectSameSchema(ev.schema, *parsed, ev.name);
    const Formatted f = Formatter(std::move(*parsed)).Format(ev.data, 8);
    EXPECT_FALSE(f.error) << ev.name << ": " << f.error->message();
    EXPECT_EQ(f.properties, ev.want) << ev.name;
  }
}

// The block's fields sit at the offsets the structures' documentation gives,
// written out here rather than taken from tdh_layout.h, so that a wrong
// constant there cannot hide behind a round trip through the same constant:
// TRACE_EVENT_INFO's ProviderNameOffset at 52, PropertyCount 100,
// TopLevelPropertyCount 104, Flags 108, EventPropertyInfoArray 112;
// EVENT_PROPERTY_INFO (24 bytes): Flags 0, NameOffset 4, InType or
// StructStartIndex 8, OutType or NumOfStructMembers 10, count 16, length 18.
TEST(TraceEventInfoBlock, DocumentedOffsets) {
  // Property 2 is the one member of the structure at index 0, hence two top-level properties out
  // of three. The names cover plain ASCII, a two-byte UTF-8 character and a four-byte one.
  EventSchema s =
      Template("Pr\u00f6vider",
               {Prop("Items", kNull), Prop("Addr", kBinary, OutType::kIPv6, 16),
                Prop("\U0001F30D", kUInt32)});
  s.userData = true;
  s.topLevelCount = 2;
  s.properties[0].flags = property_flag::kStruct | property_flag::kParamCount;
  s.properties[0].structStart = 2;
  s.properties[0].memberCount = 1;
  s.properties[0].count = 1;
  const std::vector<std::uint8_t> b = TraceEventInfoBlock(s);
  // The checked at() makes a wrong offset throw and fail the test instead of reading outside the
  // vector.
  auto u16 = [&](std::size_t at) { return b.at(at) | b.at(at + 1) << 8; };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16);
  };
  // A UTF-16LE text at `at`, as code units up to its NUL.
  auto text = [&](std::size_t at) {
    std::u16string t;
    while (u16(at) != 0) {
      t.push_back(static_cast<char16_t>(u16(at)));
      at += 2;
    }
    return t;
  };
  // The three entries start at 112, 136 and 160, so names begin at 184. The provider's eight
  // letters and NUL take 18 bytes, which puts "Items" at 202 and "Addr" at 214.
  EXPECT_EQ(u32(100), 3u);
  EXPECT_EQ(u32(104), 2u);
  EXPECT_EQ(u32(108), 2u);  // TEMPLATE_USER_DATA
  EXPECT_EQ(text(u32(52)), u"Pr\u00f6vider");
  EXPECT_EQ(u32(112 + 0), property_flag::kStruct | property_flag::kParamCount);
  EXPECT_EQ(text(u32(112 + 4)), u"Items");
  EXPECT_EQ(u16(112 + 8), 2);   // StructStartIndex
  EXPECT_EQ(u16(112 + 10), 1);  // NumOfStructMembers
  EXPECT_EQ(u16(112 + 16), 1);
  EXPECT_EQ(text(u32(136 + 4)), u"Addr");
  EXPECT_EQ(u16(136 + 8), 14);   // InType Binary
  EXPECT_EQ(u16(136 + 10), 24);  // OutType IPv6
  EXPECT_EQ(u16(136 + 18), 16);
  // A character beyond the first plane becomes a surrogate pair.
  EXPECT_EQ(text(u32(160 + 4)), u"\U0001F30D");
  EXPECT_EQ(u16(160 + 8), 8);  // InType UInt32
}

// A structure's entry holds its member range where other properties hold
// their in- and out-types; counts and lengths taken from other properties
// keep their indexes.
TEST(ParseTraceEventInfo, StructuresAndPropertyReferences) {
  EventSchema s = Template("Test-Provider",
                           {Prop("Count", kUInt16), Prop("Len", kUInt16),
                            Prop("Items", kNull), Prop("Blob", kBinary),
                            Prop("Name", kUnicodeString), Prop("Id", kUInt32)});
  s.topLevelCount = 4;
  s.userData = true;
  // The structure covers properties 4 and 5, which lie beyond the four top-level ones. With
  // kParamCount its count of 0 is the index of "Count", and the blob's length of 1 is the index of
  // "Len". Property 5 has a plain count of 7 instead. "Items" is built with kNull because a
  // structure's in-type is not stored, so the parsed one keeps its initial value.
  s.properties[2].flags = property_flag::kStruct | property_flag::kParamCount;
  s.properties[2].structStart = 4;
  s.properties[2].memberCount = 2;
  s.properties[2].count = 0;
  s.properties[3].flags = property_flag::kParamLength;
  s.properties[3].length = 1;
  s.properties[5].outType = OutType::kHexInt32;
  s.properties[5].count = 7;
  s.properties[5].flags = property_flag::kParamFixedCount;

  auto parsed = ParseTei(TraceEventInfoBlock(s));
  ASSERT_TRUE(parsed) << parsed.error().message();
  ExpectSameSchema(s, *parsed, "structures");
}

TEST(ParseTraceEventInfo, NamesAreUtf8AndProviderMayBeAbsent) {
  // The name is seven bytes in UTF-8 but five UTF-16 units, so a reader that copied bytes or mixed
  // up the two lengths would fail. The empty provider is stored as offset 0.
  EventSchema s = Template("", {Prop("Gr\u00f6\u00dfe", kUInt32)});
  auto parsed = ParseTei(TraceEventInfoBlock(s));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->provider, "");
  ASSERT_EQ(parsed->properties.size(), 1u);
  EXPECT_EQ(parsed->properties[0].name, "Gr\u00f6\u00dfe");
}

// A block whose header says what its bytes do not hold.
TEST(ParseTraceEventInfo, MalformedBlocks) {
  const EventSchema two =
      Template("P", {Prop("A", kUInt32), Prop("B", kUInt32)});
  // 172 bytes: header and two entries end at 160, then "P" at 160, "A" at 164 and "B" at 168, each
  // one unit and a NUL.
  const std::vector<std::uint8_t> good = TraceEventInfoBlock(two);
  auto with32 = [&](std::size_t at, std::uint32_t v) {
    std::vector<std::uint8_t> b = good;
    for (int i = 0; i < 4; ++i)
      b[at + i] = static_cast<std::uint8_t>(v >> 8 * i);
    return b;
  };
  // 112 + 4 = 116; adding kPropertySize gives 140, the same field of the second property.
  const std::size_t firstName = tei::kPropertyArray + tei::kPropNameOffset;
  // Everything after the last name's first character: its NUL is gone.
  std::vector<std::uint8_t> unterminated = good;
  unterminated.resize(good.size() - 2);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> block;
    std::string want;
  };
  // Each block passes the checks that come before the one it aims at. Three properties would need
  // 184 bytes. The count 0xFFFFFFFF would need a size that wraps to 88 in 32 bits, which would
  // seem to fit in 172. An offset equal to the block's size is already outside, while offset 171
  // is inside but leaves no room for a whole unit.
  const std::vector<Case> cases = {
      {"empty", {}, "etw: event template: 0 bytes, too short for its header"},
      {"header cut",
       std::vector<std::uint8_t>(good.begin(), good.begin() + 111),
       "etw: event template: 111 bytes, too short for its header"},
      {"more properties than bytes", with32(tei::kPropertyCount, 3),
       "etw: event template: declares 3 properties, which do not fit in its " +
           std::to_string(good.size()) + " bytes"},
      {"property count that overflows 32 bits",
       with32(tei::kPropertyCount, 0xFFFFFFFF),
       "etw: event template: declares 4294967295 properties, which do not "
       "fit in its " +
           std::to_string(good.size()) + " bytes"},
      {"more top-level properties than properties",
       with32(tei::kTopLevelPropertyCount, 3),
       "etw: event template: declares 3 top-level properties of 2"},
      {"provider name outside",
       with32(tei::kProviderNameOffset,
              static_cast<std::uint32_t>(good.size())),
       "etw: event template: the name of the provider lies outside the block"},
      {"property name outside", with32(firstName, 0xFFFFFFF0),
       "etw: event template: the name of property 0 lies outside the block"},
      {"property name in the last byte",
       with32(firstName + tei::kPropertySize,
              static_cast<std::uint32_t>(good.size() - 1)),
       "etw: event template: the name of property 1 runs past the end of the "
       "block"},
      {"last name unterminated", unterminated,
       "etw: event template: the name of property 1 runs past the end of the "
       "block"},
  };
  for (const auto& c : cases) {
    auto r = ParseTei(c.block);
    // Stops the test on an unexpected success, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// Every proper prefix of a block loses at least the last name's NUL, so
// each fails, and none is read past its end.
TEST(ParseTraceEventInfo, EveryTruncationFails) {
  const auto ev = fixtures::ProcessStart(3);
  const std::vector<std::uint8_t> b = TraceEventInfoBlock(ev.schema);
  for (std::size_t n = 0; n < b.size(); ++n) {
    EXPECT_FALSE(ParseTei(b, n)) << "prefix of " << n << " bytes";
  }
  // The whole block parses, so the failures above come from the missing bytes and not from the
  // template.
  EXPECT_TRUE(ParseTei(b, b.size()));
}

TEST(ParseProviderList, ReadsEveryProviderInOrder) {
  const Guid a{0x22fb2cd6,
               0x0e7b,
               0x422b,
               {0xa0, 0xc7, 0x2f, 0xad, 0x1f, 0xd0, 0xe7, 0x16}};
  const Guid b{0x1c95126e,
               0x7eea,
               0x49a9,
               {0xa3, 0xfe, 0xa3, 0x78, 0xb0, 0x3d, 0xdb, 0x4d}};
  // Entries 1 and 2 share a name but not a GUID, so merging by name or pairing a name with the
  // wrong entry would show.
  const std::vector<RegisteredProvider> want = {
      {"Microsoft-Windows-Kernel-Process", a},
      {"Microsoft-Windows-DNS-Client", b},
      {"Microsoft-Windows-DNS-Client", a},  // names may repeat
      {"Caf\u00e9", b},
  };
  const auto block = ProviderListBlock(want);
  auto got = ParseExact(ParseProviderList, block, block.size());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].name, want[i].name) << "provider " << i;
    EXPECT_EQ((*got)[i].guid, want[i].guid) << "provider " << i;
  }
}

TEST(ParseProviderList, MalformedBlocks) {
  // 64 bytes: header and two entries end at 56, then "A" at 56 and "B" at 60.
  const auto good = ProviderListBlock({{"A", {}}, {"B", {}}});
  struct Case {
    std::string name;
    std::size_t size;
    std::uint32_t count;
    std::string want;
  };
  // The header takes 8 bytes, so 7 is the longest that is too short. Three providers would need 80
  // bytes. Cutting one byte leaves "B" three bytes, which is one whole unit and half of its NUL.
  const std::vector<Case> cases = {
      {"header cut", 7, 2,
       "etw: provider list: 7 bytes, too short for its header"},
      {"more providers than bytes", good.size(), 3,
       "etw: provider list: declares 3 providers, which do not fit in its " +
           std::to_string(good.size()) + " bytes"},
      {"last name unterminated", good.size() - 1, 2,
       "etw: provider list: the name of provider 1 runs past the end of the "
       "block"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b = good;
    // The count sits at offset 0. The full copy is patched first and cut to `size` by ParseExact
    // afterwards, so writing four bytes is fine even for the shortest case.
    for (int i = 0; i < 4; ++i)
      b[i] = static_cast<std::uint8_t>(c.count >> 8 * i);
    auto r = ParseExact(ParseProviderList, b, c.size);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(EventIdFilter, FiltersInTheListedIds) {
  struct Case {
    std::string name;
    std::vector<std::uint16_t> ids;
    std::vector<std::uint8_t> want;
  };
  // The expected bytes are spelled out to pin the byte order: 3006 is 0x0BBE, stored as BE 0B. An
  // empty list still gives a full header, and 0xFFFF shows that both bytes of an ID are kept.
  const std::vector<Case> cases = {
      {"none", {}, {1, 0, 0, 0}},
      {"one", {3006}, {1, 0, 1, 0, 0xBE, 0x0B}},
      {"two", {12, 28}, {1, 0, 2, 0, 12, 0, 28, 0}},
      {"high byte", {0xFFFF}, {1, 0, 1, 0, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventIdFilter(c.ids), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sorix::etw
