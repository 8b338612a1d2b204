#include "agent/internal/etw/trace_sim.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sorix::etw {
namespace {

// 2025-03-14T09:26:54Z
constexpr std::int64_t kSampleSeconds = 1741944414;

base::Time At(std::int64_t seconds, std::uint32_t nanos = 0) {
  base::Time t;
  t.unixSeconds = seconds;
  t.nanos = nanos;
  return t;
}

struct GoodCase {
  const char* name;
  const char* line;
  Record want;
};

TEST(ParseTraceLine, Parses) {
  const GoodCase cases[] = {
      {"sample line",
       R"({"provider":"Microsoft-Windows-DNS-Client","id":3006,"pid":1880,)"
       R"("time":"2025-03-14T09:26:54.0113208Z",)"
       R"("event_data":{"QueryName":"fileserver01"}})",
       {"Microsoft-Windows-DNS-Client", 3006, 1880,
        At(kSampleSeconds, 11320800),
        PropertyMap{{"QueryName", "fileserver01"}}, std::nullopt}},
      {"no pid, no time, no maps",
       R"({"provider":"P","id":1})",
       {"P", 1, 0, std::nullopt, std::nullopt, std::nullopt}},
      {"largest id and pid",
       R"({"provider":"P","id":65535,"pid":4294967295})",
       {"P", 65535, 4294967295u, std::nullopt, std::nullopt, std::nullopt}},
      {"null time and maps",
       R"({"provider":"P","id":1,"time":null,"event_data":null,"user_data":null})",
       {"P", 1, 0, std::nullopt, std::nullopt, std::nullopt}},
      {"empty time",
       R"({"provider":"P","id":1,"time":""})",
       {"P", 1, 0, std::nullopt, std::nullopt, std::nullopt}},
      {"positive offset",
       R"({"provider":"P","id":1,"time":"2025-03-14T10:26:54+01:00"})",
       {"P", 1, 0, At(kSampleSeconds), std::nullopt, std::nullopt}},
      {"negative offset and lower case",
       R"({"provider":"P","id":1,"time":"2025-03-14t03:56:54.5-05:30"})",
       {"P", 1, 0, At(kSampleSeconds, 500000000), std::nullopt, std::nullopt}},
      {"nine fraction digits",
       R"({"provider":"P","id":1,"time":"2025-03-14T09:26:54.000000001z"})",
       {"P", 1, 0, At(kSampleSeconds, 1), std::nullopt, std::nullopt}},
      {"leap day",
       R"({"provider":"P","id":1,"time":"2024-02-29T23:59:59Z"})",
       {"P", 1, 0, At(1709251199), std::nullopt, std::nullopt}},
      {"FILETIME epoch",
       R"({"provider":"P","id":1,"time":"1601-01-01T00:00:00Z"})",
       {"P", 1, 0, At(-11644473600), std::nullopt, std::nullopt}},
      {"empty maps",
       R"({"provider":"P","id":1,"event_data":{},"user_data":{}})",
       {"P", 1, 0, std::nullopt, PropertyMap{}, PropertyMap{}}},
      {"every kind of value",
       R"({"provider":"P","id":1,"user_data":{"S":"x","L":["a","b"],"E":[],)"
       R"("Structures":[{"k":"v"},{}]}})",
       {"P", 1, 0, std::nullopt, std::nullopt,
        PropertyMap{{"S", "x"},
                    {"L", TextList{"a", "b"}},
                    {"E", TextList{}},
                    {"Structures", StructList{{{"k", "v"}}, {}}}}}},
      {"escapes and unicode",
       R"({"provider":"P","id":1,"event_data":{"Path":"C:\\x\u00e9\"q\""}})",
       {"P", 1, 0, std::nullopt, PropertyMap{{"Path", "C:\\x\xc3\xa9\"q\""}},
        std::nullopt}},
      {"other keys ignored and blanks around",
       " {\"provider\":\"P\",\"id\":1,\"level\":4,\"extra\":{\"a\":[1]}}\r",
       {"P", 1, 0, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = ParseTraceLine(c.line);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->provider, c.want.provider) << c.name;
    EXPECT_EQ(got->id, c.want.id) << c.name;
    EXPECT_EQ(got->pid, c.want.pid) << c.name;
    EXPECT_EQ(got->created.has_value(), c.want.created.has_value()) << c.name;
    if (got->created && c.want.created) {
      EXPECT_EQ(got->created->unixSeconds, c.want.created->unixSeconds)
          << c.name;
      EXPECT_EQ(got->created->nanos, c.want.created->nanos) << c.name;
      EXPECT_EQ(got->created->offsetSeconds, 0) << c.name;
    }
    EXPECT_EQ(got->eventData, c.want.eventData) << c.name;
    EXPECT_EQ(got->userData, c.want.userData) << c.name;
  }
}

struct BadCase {
  const char* name;
  const char* line;
  const char* error;
};

TEST(ParseTraceLine, Errors) {
  const BadCase cases[] = {
      {"not JSON", "provider=P id=1", "invalid JSON"},
      {"empty", "", "invalid JSON"},
      {"cut short", R"({"provider":"P","id":1)", "invalid JSON"},
      {"trailing text", R"({"provider":"P","id":1} x)", "invalid JSON"},
      {"two objects", R"({"provider":"P","id":1}{"provider":"P","id":2})",
       "invalid JSON"},
      {"array", R"([{"provider":"P","id":1}])", "not a JSON object"},
      {"missing provider", R"({"id":1})", "missing \"provider\""},
      {"provider not text", R"({"provider":7,"id":1})",
       "\"provider\": not a text: 7"},
      {"missing id", R"({"provider":"P"})", "missing \"id\""},
      {"id too wide", R"({"provider":"P","id":65536})",
       "\"id\": 65536 does not fit in 16 bits"},
      {"id negative", R"({"provider":"P","id":-1})",
       "\"id\": -1 does not fit in 16 bits"},
      {"id fraction", R"({"provider":"P","id":1.5})",
       "\"id\": not an integer: 1.5"},
      {"id text", R"({"provider":"P","id":"1"})",
       "\"id\": not an integer: \"1\""},
      {"id beyond 64 bits", R"({"provider":"P","id":18446744073709551616})",
       "\"id\": not an integer: 1.8446744073709552e+19"},
      {"pid too wide", R"({"provider":"P","id":1,"pid":4294967296})",
       "\"pid\": 4294967296 does not fit in 32 bits"},
      {"pid null", R"({"provider":"P","id":1,"pid":null})",
       "\"pid\": not an integer: null"},
      {"time not text", R"({"provider":"P","id":1,"time":1741944414})",
       "\"time\": not a text: 1741944414"},
      {"time without zone",
       R"({"provider":"P","id":1,"time":"2025-03-14T09:26:54"})",
       "\"time\": \"2025-03-14T09:26:54\" is not an RFC 3339 time"},
      {"time with blank",
       R"({"provider":"P","id":1,"time":"2025-03-14 09:26:54Z"})",
       "\"time\": \"2025-03-14 09:26:54Z\" is not an RFC 3339 time"},
      {"no such day",
       R"({"provider":"P","id":1,"time":"2025-02-29T00:00:00Z"})",
       "\"time\": \"2025-02-29T00:00:00Z\" is not an RFC 3339 time"},
      {"hour 24", R"({"provider":"P","id":1,"time":"2025-03-14T24:00:00Z"})",
       "\"time\": \"2025-03-14T24:00:00Z\" is not an RFC 3339 time"},
      {"ten fraction digits",
       R"({"provider":"P","id":1,"time":"2025-03-14T09:26:54.0000000001Z"})",
       "\"time\": \"2025-03-14T09:26:54.0000000001Z\" is not an RFC 3339 "
       "time"},
      {"empty fraction",
       R"({"provider":"P","id":1,"time":"2025-03-14T09:26:54.Z"})",
       "\"time\": \"2025-03-14T09:26:54.Z\" is not an RFC 3339 time"},
      {"short offset",
       R"({"provider":"P","id":1,"time":"2025-03-14T09:26:54+1:00"})",
       "\"time\": \"2025-03-14T09:26:54+1:00\" is not an RFC 3339 time"},
      {"text after zone",
       R"({"provider":"P","id":1,"time":"2025-03-14T09:26:54Zx"})",
       "\"time\": \"2025-03-14T09:26:54Zx\" is not an RFC 3339 time"},
      {"event_data not object", R"({"provider":"P","id":1,"event_data":"x"})",
       "\"event_data\": not an object"},
      {"user_data array", R"({"provider":"P","id":1,"user_data":["x"]})",
       "\"user_data\": not an object"},
      {"number value", R"({"provider":"P","id":1,"event_data":{"A":1}})",
       "\"event_data\": property \"A\" is not a text, a list of texts or a "
       "list of objects of texts"},
      {"list of numbers", R"({"provider":"P","id":1,"event_data":{"A":[1]}})",
       "\"event_data\": property \"A\" is not a text, a list of texts or a "
       "list of objects of texts"},
      {"mixed list",
       R"({"provider":"P","id":1,"user_data":{"A":["x",{"k":"v"}]}})",
       "\"user_data\": property \"A\" is not a text, a list of texts or a "
       "list of objects of texts"},
      {"object of numbers",
       R"({"provider":"P","id":1,"user_data":{"Structures":[{"k":1}]}})",
       "\"user_data\": property \"Structures\" is not a text, a list of texts "
       "or a list of objects of texts"},
      {"nested lists", R"({"provider":"P","id":1,"user_data":{"A":[["x"]]}})",
       "\"user_data\": property \"A\" is not a text, a list of texts or a "
       "list of objects of texts"},
  };
  for (const auto& c : cases) {
    auto got = ParseTraceLine(c.line);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

TEST(IsBlankTraceLine, OnlyBlanks) {
  EXPECT_TRUE(IsBlankTraceLine(""));
  EXPECT_TRUE(IsBlankTraceLine(" \t \r"));
  EXPECT_FALSE(IsBlankTraceLine(" {} "));
  EXPECT_FALSE(IsBlankTraceLine("x"));
}

}  // namespace
}  // namespace sorix::etw
