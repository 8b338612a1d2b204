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
using fixtures::ErrorText;
using fixtures::FormatExact;
using fixtures::Prop;
using fixtures::Template;
using enum InType;

// Decodes each sequence in full instead of only checking its shape, because some well-shaped bytes
// are still invalid. E0 80 80 decodes to 0, below the three-byte minimum 0x800; ED A0 80 gives the
// surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point. All three return false.
// An empty string is valid.
bool ValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // C0 and C1 could only start overlong forms and F5 upwards would pass 0x10FFFF, so they get
    // length 0, as do stray continuation bytes 80 to BF.
    int len = b < 0x80                 ? 1
              : b >= 0xC2 && b <= 0xDF ? 2
              : b >= 0xE0 && b <= 0xEF ? 3
              : b >= 0xF0 && b <= 0xF4 ? 4
                                       : 0;
    // Must come before the loop below, which reads s[i + 1] to s[i + len - 1] without a bounds
    // check of its own.
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3 and 0x07 for
    // 4.
    std::uint32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = c << 6 | (cb & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. Index 0 is
    // never used, since length 0 has returned already.
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Covers names as well as values, in all three shapes a value can take: one text, a list of texts,
// or a list of structures with named texts.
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
      // The last alternative is taken without a test. If the value type gains a fourth one,
      // std::get throws here, so this chain has to grow with it.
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

    // MoveTo consumes the result, so the comparisons on `got` have to stand before it.
    Record r;
    std::move(got).MoveTo(r);
    // An ASSERT, not an EXPECT: the next line dereferences the optional.
    ASSERT_TRUE(r.eventData.has_value());
    EXPECT_EQ(*r.eventData, fx.want);
    EXPECT_FALSE(r.userData.has_value());
  }
}

// The schema's userData flag alone decides which of the record's two maps is filled; the other
// stays without a value rather than becoming an empty map.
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
    // Starts at 0, an event with no data, and stops one short of the full length, which the exact
    // test above covers.
    for (std::size_t len = 0; len < fx.data.size(); ++len) {
      SCOPED_TRACE(fx.name + " cut to " + std::to_string(len));
      const Formatted got = FormatExact(f, fx.data.data(), len);
      for (const auto& [name, value] : got.properties) {
        const auto it = fx.want.find(name);
        ASSERT_NE(it, fx.want.end()) << name;
        // Equal values of any shape pass here. Only a plain string may differ, so an array or
        // structure list that is present has to be complete.
        if (value == it->second) continue;
        const auto* s = std::get_if<std::string>(&value);
        ASSERT_NE(s, nullptr) << name;
        std::string part = *s;
        // A surrogate pair cut in half ends in U+FFFD.
        if (part.ends_with("\xEF\xBF\xBD")) part.resize(part.size() - 3);
        EXPECT_TRUE(std::get<std::string>(it->second).starts_with(part))
            << name << ": " << *s;
      }
      // Compares counts only, which is enough because the loop above has shown that each name
      // present is a wanted one. A string that was merely shortened does not demand an error here.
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
  // A fixed seed, and mt19937's output is set by the standard, so a failing round comes back on
  // the next run. Adding or reordering draws changes the data of all later rounds.
  std::mt19937 rng(20240301);
  for (const auto& fx : fixtures::AllEvents()) {
    SCOPED_TRACE(fx.name);
    const Formatter f(fx.schema);
    for (int round = 0; round < 400; ++round) {
      std::vector<std::uint8_t> data;
      if (round % 2 == 0) {
        // From 0 up to twice the real size, so that the data is sometimes too short and sometimes
        // leaves bytes over.
        data.resize(rng() % (2 * fx.data.size() + 1));
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      } else {
        data = fx.data;
        // Counts down to 0 inclusive, so it makes one to six overwrites, which may hit the same
        // byte twice. Needs a fixture with data, as the index is taken modulo its size.
        for (int k = rng() % 6; k >= 0; --k) {
          data[rng() % data.size()] = static_cast<std::uint8_t>(rng());
        }
        // The new size can equal the old one, so some rounds keep the full length and only the
        // overwritten bytes differ.
        data.resize(rng() % (data.size() + 1));
      }
      // Rounds 0 and 1 of each four use 8-byte pointers, 2 and 3 use 4-byte ones. As odd and even
      // rounds differ in their kind of data, both kinds meet both sizes.
      const Formatted got = FormatExact(f, data, round % 4 < 2 ? 8 : 4);
      EXPECT_TRUE(AllTextsValidUtf8(got.properties)) << "round " << round;
      if (got.properties.size() < fx.want.size()) {
        EXPECT_TRUE(got.error.has_value()) << "round " << round;
      }
    }
  }
}

// --- Helpers of the schema cases -------------------------------------------

PropertySchema WithFlags(PropertySchema p, std::uint32_t flags) {
  // Replaces the flags, while CountFrom and LengthFrom add to them. Apply this one first, as in
  // CountFrom(WithFlags(...), 0); the other way round the count flag would be lost.
  p.flags = flags;
  return p;
}

// Ends a chain such as Bytes().U16(3).U32(1) as the byte vector that a SchemaCase or FormatExact
// takes.
std::vector<std::uint8_t> B(Bytes b) { return std::move(b).Take(); }

// --- Lengths, counts, structures and faults ---------------------------------

PropertySchema CountFrom(PropertySchema p, std::uint16_t from) {
  // With this flag `count` is no longer a number of elements but the index of the property that
  // holds it. The index runs over the whole template, structure members included, and the property
  // has to come before this one.
  p.flags |= property_flag::kParamCount;
  p.count = from;
  return p;
}

// The same for the length. The number read is in units of the type: bytes for binary, but
// characters for a UTF-16 string, so 3 takes 6 bytes.
PropertySchema LengthFrom(PropertySchema p, std::uint16_t from) {
  p.flags |= property_flag::kParamLength;
  p.length = from;
  return p;
}

// `start` is the template index of the first member and `members` how many follow from there. The
// members are placed behind the top-level properties, so a schema using this also needs WithTop.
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

// Only the first `top` properties are read in sequence; those behind them are reached through a
// structure. With Struct("S", 1, 1) at index 0 and its member at index 1, `top` is 1; a `top` of 2
// would read the member again as a property of its own.
EventSchema WithTop(EventSchema s, std::uint32_t top) {
  s.topLevelCount = top;
  return s;
}

// An empty wantError means that no error may be reported. pointerSize stands last with a default
// so that a case can leave it out.
struct SchemaCase {
  const char* name;
  EventSchema schema;
  std::vector<std::uint8_t> data;
  PropertyMap want;
  std::string wantError;
  int pointerSize = 8;
};

// Wanted values follow a few rules. An array is a TextList even with one element or none, while
// all structures go into one "Structures" list in reading order, whatever their property's name.
// Members hold plain text, so a member array is spread over keys such as "Vals[0]". A length taken
// from a member is read anew for each element: 1 AA 2 BB CC gives "0xAA", then "0xBBCC". The port
// type is big-endian, so the bytes 01 BB are 443.
std::vector<SchemaCase> SchemaCases() {
  // No count is set here: the flag by itself makes this an array, so the wanted value is a list
  // holding "7", not the text "7".
  PropertySchema fixedCountOne = Prop("Items", kUInt32);
  fixedCountOne.flags = property_flag::kParamFixedCount;
  PropertySchema threeShorts = Prop("Items", kUInt16);
  // A count above one makes an array without any flag.
  threeShorts.count = 3;
  PropertySchema twoBytes = Prop("Vals", kUInt8);
  twoBytes.count = 2;
  // A fixed length of zero: elements take no bytes, so running out of data can never end the array
  // and the count itself has to be limited.
  PropertySchema emptyBinary =
      WithFlags(Prop("E", kBinary), property_flag::kParamFixedLength);

  // The sizes in the errors follow from the data. A counted string needs its 2-byte prefix plus 8
  // bytes, 10 in all, with 6 there. A SID with two sub-authorities needs 8 + 2 * 4 = 16. A length
  // of 0x8000000000000001 characters doubles to 2^64 + 2, which would wrap to 2 and seem to fit;
  // the wanted error shows the largest 64-bit number instead. A count of 4000000000 with two
  // elements present fails at the third, and the two already read are not kept as a partial list.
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

// Error and properties are both compared in full, so each faulty case also fixes which properties
// survive: those before a stop, or those on both sides of a skipped one.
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
  ASSERT_NE(PropertyValue(got.properties, "Structures"), nullptr);
  const auto& list =
      std::get<StructList>(*PropertyValue(got.properties, "Structures"));
  // Each whole structure held 1000 empty elements and took none itself.
  EXPECT_EQ(list.size(), 65535u / 1001);
  for (const auto& fields : list) {
    ASSERT_EQ(fields.size(), 1000u);
    EXPECT_EQ(fields.at("E[999]"), "");
  }

  // Within the allowance the same schema reads every element.
  const Formatted small = FormatExact(f, B(Bytes().U16(60)));
  EXPECT_EQ(ErrorText(small), "");
  ASSERT_NE(PropertyValue(small.properties, "Structures"), nullptr);
  EXPECT_EQ(std::get<StructList>(*PropertyValue(small.properties, "Structures"))
                .size(),
            60u);
}

// --- Fallback for what the formatter cannot render ---------------------------

class FakeFallback : public Fallback {
 public:
  // What the tests check of a request, copied out so that it can be read after FormatExact has
  // returned.
  struct Seen {
    std::string name;
    std::size_t dataSize;
    std::uint32_t length;
    int pointerSize;
  };

  // std::nullopt makes the fake decline whatever it is asked.
  explicit FakeFallback(std::optional<FallbackText> answer)
      : answer_(std::move(answer)) {}

  // Records before answering, so a declined request is seen too. The answer is the same for any
  // property.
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
  // Claims 3 of the 4 bytes left after A. The formatter has no size of its own for this in-type,
  // so only this number tells it that B starts at the last byte.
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

// A claim beyond the data drops the rendered text as well, and B is not tried, since its start is
// unknown.
TEST(FormatFallbackTest, ClaimingMissingBytesStops) {
  const Formatter f(Template("P", {Prop("X", InType{999}), Prop("B", kUInt8)}));
  FakeFallback fb(FallbackText{"too long", 10});
  const Formatted got = FormatExact(f, {1, 2, 3}, 8, &fb);
  EXPECT_EQ(ErrorText(got), "etw: property X: rendered from 10 bytes, 3 left");
  EXPECT_TRUE(got.properties.empty());
}

// X declares a length of 1 here, so after the refusal its byte can be stepped over and B still
// reads 2. The error stays, because X itself has no value.
TEST(FormatFallbackTest, DecliningLeavesTheUsualHandling) {
  const Formatter f(Template(
      "P", {Prop("X", InType{999}, OutType::kNull, 1), Prop("B", kUInt8)}));
  FakeFallback fb(std::nullopt);
  const Formatted got = FormatExact(f, {0xFF, 2}, 8, &fb);
  EXPECT_EQ(ErrorText(got),
            "etw: property X: in-type 999 is not supported; skipped");
  EXPECT_EQ(got.properties, (PropertyMap{{"B", "2"}}));
  ASSERT_EQ(fb.seen.size(), 1u);
  // The fallback is given the length that the schema declares.
  EXPECT_EQ(fb.seen[0].length, 1u);
}

TEST(FormatFallbackTest, ErrorCodeOutTypeAsksFallbackElseDecimal) {
  const Formatter f(
      Template("P", {Prop("Status", kUInt32, OutType::kHResult)}));
  // 0x80070005 is 2147942405 in decimal, the text wanted below when there is no fallback. The
  // type's size is known, so a missing fallback costs only the message and is no reason to stop.
  const std::vector<std::uint8_t> data = B(Bytes().U32(0x80070005));

  FakeFallback fb(FallbackText{"Access is denied.", 4});
  EXPECT_EQ(FormatExact(f, data, 8, &fb).properties,
            (PropertyMap{{"Status", "Access is denied."}}));
  EXPECT_EQ(FormatExact(f, data).properties,
            (PropertyMap{{"Status", "2147942405"}}));
}

// Puts the formatter's own rendering first: a fallback that is present must not be consulted for
// the fixture events.
TEST(FormatFallbackTest, NotAskedForWhatTheFormatterRenders) {
  for (const auto& fx : fixtures::AllEvents()) {
    // Any use of this answer would show twice, as a wrong text in the properties and as an entry
    // in `seen`.
    FakeFallback fb(FallbackText{"wrong", 0});
    const Formatted got = FormatExact(Formatter(fx.schema), fx.data, 8, &fb);
    EXPECT_EQ(got.properties, fx.want) << fx.name;
    EXPECT_TRUE(fb.seen.empty()) << fx.name;
  }
}

}  // namespace
}  // namespace sorix::etw
