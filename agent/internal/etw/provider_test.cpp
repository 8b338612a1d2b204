/*
 * Runs ParseProviderSpec over two tables, one of specs that must parse and one of specs that must
 * fail, plus a single case with no resolver. Each table row gets a fresh FakeResolver, whose call
 * count shows whether parsing got as far as looking up the name. The good rows compare every field
 * of the resulting Provider, and the bad rows compare the whole error text, so rewording a message
 * in the parser means changing the table too.
 */
#include "agent/internal/etw/provider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sorix::etw {
namespace {

// Values follow the member order of Guid: one of 32 bits, two of 16 bits, then eight single bytes.
// The two GUIDs must differ, because the Parses test picks the expected name by GUID.
const Guid kProcessGuid{0x22fb2cd6,
                        0x0e7b,
                        0x422b,
                        {0xa0, 0xc7, 0x2f, 0xad, 0x1f, 0xd0, 0xe7, 0x16}};
const Guid kDnsGuid{0x1c95126e,
                    0x7eea,
                    0x49a9,
                    {0xa3, 0xfe, 0xa3, 0x78, 0xb0, 0x3d, 0xdb, 0x4d}};

// A machine with two registered providers; it counts look-ups so that tests
// can tell whether a malformed spec reached it.
struct FakeResolver {
  // The transparent comparator std::less<> lets find take a string_view without building a
  // std::string. Matching is exact, which the "case differs" and "blank around the name" rows
  // depend on.
  std::map<std::string, Guid, std::less<>> known = {
      {"Microsoft-Windows-Kernel-Process", kProcessGuid},
      {"Microsoft-Windows-DNS-Client", kDnsGuid},
  };
  int calls = 0;

  // The returned function holds a pointer to this object, so the FakeResolver must outlive it.
  // Copies of the function still count into the same `calls`.
  ProviderResolver fn() {
    return [this](std::string_view name) -> std::optional<Guid> {
      // Counted before the look-up, so a name that is not found also shows as a call.
      ++calls;
      auto it = known.find(name);
      if (it == known.end()) return std::nullopt;
      return it->second;
    };
  }
};

// One spec that must parse, with the value expected in each field. A field that the spec leaves
// out or empty expects the Provider default: level 255, no IDs, both masks 0.
struct GoodCase {
  const char* name;
  const char* spec;
  Guid guid;
  std::uint8_t level;
  std::vector<std::uint16_t> ids;
  std::uint64_t any;
  std::uint64_t all;
};

TEST(ParseProviderSpec, Parses) {
  const std::string proc = "Microsoft-Windows-Kernel-Process";
  const std::string dns = "Microsoft-Windows-DNS-Client";
  // Since 255 is also the default level, the rows with levels 4, 0, 5 and 15 are the ones that
  // tell a parsed level from an untouched one. Worked numbers: "0o17" and "017" are both 1*8+7 =
  // 15, and "0b101" is 5. In "0_1" the leading 0 selects octal and counts as a digit before the
  // "_", so the rest, "_1", is accepted and gives 1.
  const GoodCase cases[] = {
      {"name only",
       "Microsoft-Windows-Kernel-Process",
       kProcessGuid,
       255,
       {},
       0,
       0},
      {"table row 1",
       "Microsoft-Windows-Kernel-Process:0xff:1:0x10",
       kProcessGuid,
       255,
       {1},
       0x10,
       0},
      {"table row 2",
       "Microsoft-Windows-DNS-Client:0xff:3006:0xffffffffffffffff",
       kDnsGuid,
       255,
       {3006},
       0xffffffffffffffffULL,
       0},
      {"id list",
       "Microsoft-Windows-Kernel-Process:0xff:12,28:0x30",
       kProcessGuid,
       255,
       {12, 28},
       0x30,
       0},
      {"all five fields",
       "Microsoft-Windows-Kernel-Process:4:1:0x10:0x20",
       kProcessGuid,
       4,
       {1},
       0x10,
       0x20},
      {"fields after the fifth ignored",
       "Microsoft-Windows-Kernel-Process:4:1:2:3:junk:more",
       kProcessGuid,
       4,
       {1},
       2,
       3},
      {"empty fields keep defaults",
       "Microsoft-Windows-Kernel-Process::::7",
       kProcessGuid,
       255,
       {},
       0,
       7},
      {"trailing colon",
       "Microsoft-Windows-Kernel-Process:",
       kProcessGuid,
       255,
       {},
       0,
       0},
      {"level zero",
       "Microsoft-Windows-Kernel-Process:0",
       kProcessGuid,
       0,
       {},
       0,
       0},
      {"uppercase hex prefix and digits",
       "Microsoft-Windows-Kernel-Process:0XFF:0xFFFF",
       kProcessGuid,
       255,
       {65535},
       0,
       0},
      {"binary",
       "Microsoft-Windows-Kernel-Process:0b101:0B11",
       kProcessGuid,
       5,
       {3},
       0,
       0},
      {"octal with 0o",
       "Microsoft-Windows-Kernel-Process:0o17:0O777",
       kProcessGuid,
       15,
       {511},
       0,
       0},
      {"octal with leading 0",
       "Microsoft-Windows-Kernel-Process:017:0177777",
       kProcessGuid,
       15,
       {65535},
       0,
       0},
      {"underscores between digits",
       "Microsoft-Windows-Kernel-Process:2_5_5:1_000:0x_ffff_ffff:0_1",
       kProcessGuid,
       255,
       {1000},
       0xffffffff,
       1},
      {"largest values",
       "Microsoft-Windows-Kernel-Process:255:65535:"
       "18446744073709551615:0x"
       "ffffffffffffffff",
       kProcessGuid,
       255,
       {65535},
       0xffffffffffffffffULL,
       0xffffffffffffffffULL},
      {"repeated ids kept",
       "Microsoft-Windows-Kernel-Process::1,1",
       kProcessGuid,
       255,
       {1, 1},
       0,
       0},
  };
  for (const auto& c : cases) {
    FakeResolver r;
    auto p = ParseProviderSpec(c.spec, r.fn());
    // The ASSERT has to come before the uses of `p->` below, which need a value. It leaves the
    // whole test at the first failing row, so later rows are then not tried; the EXPECT lines
    // carry on.
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    // The name must come back as written in the spec; it is derived here from the GUID to spare a
    // column in the table.
    EXPECT_EQ(p->name, c.guid == kDnsGuid ? dns : proc) << c.name;
    EXPECT_EQ(p->guid, c.guid) << c.name;
    EXPECT_EQ(p->level, c.level) << c.name;
    EXPECT_EQ(p->eventIDs, c.ids) << c.name;
    EXPECT_EQ(p->matchAny, c.any) << c.name;
    EXPECT_EQ(p->matchAll, c.all) << c.name;
  }
}

// One spec that must fail. `error` is the complete message, and `resolverCalled` is true just for
// rows whose name is not empty and whose numbers all parse, as the name is looked up last.
struct BadCase {
  const char* name;
  const char* spec;
  const char* error;
  bool resolverCalled;
};

TEST(ParseProviderSpec, Errors) {
  // Width rows sit just past the limit. For "256" the parser holds n = 25 and d = 6 when it tests
  // 25 > (255 - 6) / 10 = 24, and so reports the range error before n could overflow. "99999x" is
  // also too large, but digits are checked before any value is built, so it reads as malformed. A
  // comma at the end or two in a row leaves an empty ID, which is an error, unlike an empty field.
  // The double space in one expected text is the message's own blank followed by the name's.
  const BadCase cases[] = {
      {"unknown provider", "PowerShellCore:0xff:4104:0xffffffffffffffff",
       "unknown provider PowerShellCore", true},
      {"case differs", "microsoft-windows-dns-client",
       "unknown provider microsoft-windows-dns-client", true},
      {"blank around the name", " Microsoft-Windows-DNS-Client",
       "unknown provider  Microsoft-Windows-DNS-Client", true},
      {"empty name", ":0xff:1", "provider spec: empty provider name", false},
      {"empty spec", "", "provider spec: empty provider name", false},
      {"level too wide", "Microsoft-Windows-DNS-Client:256",
       "provider spec: level \"256\" does not fit in 8 bits", false},
      {"level hex too wide", "Microsoft-Windows-DNS-Client:0x100",
       "provider spec: level \"0x100\" does not fit in 8 bits", false},
      {"level not a number", "Microsoft-Windows-DNS-Client:high",
       "provider spec: level \"high\" is not a number", false},
      {"level signed", "Microsoft-Windows-DNS-Client:+5",
       "provider spec: level \"+5\" is not a number", false},
      {"level negative", "Microsoft-Windows-DNS-Client:-1",
       "provider spec: level \"-1\" is not a number", false},
      {"level with blank", "Microsoft-Windows-DNS-Client: 5",
       "provider spec: level \" 5\" is not a number", false},
      {"bare hex prefix", "Microsoft-Windows-DNS-Client:0x",
       "provider spec: level \"0x\" is not a number", false},
      {"bad octal digit", "Microsoft-Windows-DNS-Client:08",
       "provider spec: level \"08\" is not a number", false},
      {"bad binary digit", "Microsoft-Windows-DNS-Client:0b102",
       "provider spec: level \"0b102\" is not a number", false},
      {"hex digit in decimal", "Microsoft-Windows-DNS-Client:1f",
       "provider spec: level \"1f\" is not a number", false},
      {"leading underscore", "Microsoft-Windows-DNS-Client:_1",
       "provider spec: level \"_1\" is not a number", false},
      {"trailing underscore", "Microsoft-Windows-DNS-Client:1_",
       "provider spec: level \"1_\" is not a number", false},
      {"double underscore", "Microsoft-Windows-DNS-Client:1__0",
       "provider spec: level \"1__0\" is not a number", false},
      {"underscore only after prefix", "Microsoft-Windows-DNS-Client:0x_",
       "provider spec: level \"0x_\" is not a number", false},
      {"id too wide", "Microsoft-Windows-DNS-Client:5:3006,65536",
       "provider spec: event ID \"65536\" does not fit in 16 bits", false},
      {"empty id in list", "Microsoft-Windows-DNS-Client:5:12,,28",
       "provider spec: event ID \"\" is not a number", false},
      {"trailing comma", "Microsoft-Windows-DNS-Client:5:12,",
       "provider spec: event ID \"\" is not a number", false},
      {"id with blank", "Microsoft-Windows-DNS-Client:5:12, 28",
       "provider spec: event ID \" 28\" is not a number", false},
      {"match-any too wide",
       "Microsoft-Windows-DNS-Client:5:1:0x10000000000000000",
       "provider spec: match-any keyword mask \"0x10000000000000000\" does "
       "not fit in 64 bits",
       false},
      {"match-any decimal too wide",
       "Microsoft-Windows-DNS-Client:5:1:18446744073709551616",
       "provider spec: match-any keyword mask \"18446744073709551616\" does "
       "not fit in 64 bits",
       false},
      {"match-all not a number", "Microsoft-Windows-DNS-Client:5:1:0:zz",
       "provider spec: match-all keyword mask \"zz\" is not a number", false},
      {"syntax beats width", "Microsoft-Windows-DNS-Client:99999x",
       "provider spec: level \"99999x\" is not a number", false},
      {"bad number on an unknown provider", "PowerShellCore:0x1ff",
       "provider spec: level \"0x1ff\" does not fit in 8 bits", false},
  };
  for (const auto& c : cases) {
    FakeResolver r;
    auto p = ParseProviderSpec(c.spec, r.fn());
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), c.error) << c.name;
    // Checks whether the resolver was reached, not how many times.
    EXPECT_EQ(r.calls > 0, c.resolverCalled) << c.name;
  }
}

// A nullptr becomes an empty std::function, and calling that would throw std::bad_function_call.
// The parser tests it first and leaves the GUID unset, which gives the same error as an
// unregistered name.
TEST(ParseProviderSpec, NoResolverKnowsNothing) {
  auto p = ParseProviderSpec("Microsoft-Windows-DNS-Client", nullptr);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "unknown provider Microsoft-Windows-DNS-Client");
}

}  // namespace
}  // namespace sorix::etw
