#include "agent/internal/etw/sim/trace_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A fraction of one to nine digits counts from the tenth of a second down.
TEST(ParseTraceLine, FractionsOfEveryLength) {
  const std::string digits = "123456789";
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    const std::string fraction = digits.substr(0, n);
    const std::string line = R"({"provider":"P","id":1,"time":")"
                             "2025-03-14T09:26:54." +
                             fraction + R"(Z"})";
    const auto want = static_cast<std::uint32_t>(
        std::stoul(fraction + std::string(9 - n, '0')));
    auto got = ParseTraceLine(line);
    ASSERT_TRUE(got.has_value()) << line;
    ASSERT_TRUE(got->created.has_value()) << line;
    EXPECT_EQ(got->created->unixSeconds, kSampleSeconds) << line;
    EXPECT_EQ(got->created->nanos, want) << line;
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

struct ShapeCase {
  const char* name;
  std::string line;
};

// Lines of the shape recorders write.
std::vector<ShapeCase> CommonShapeLines() {
  return {
      {"sample process start",
       R"({"provider":"Microsoft-Windows-Kernel-Process","id":1,"pid":2988,)"
       R"("time":"2025-03-14T09:26:53.5897932Z","event_data":{)"
       R"("ProcessID":"4312","ParentProcessID":"2988","SessionID":"1",)"
       R"("ImageName":"\\Device\\HarddiskVolume3\\Windows\\System32\\cmd.exe",)"
       R"("PackageFullName":""}})"},
      {"user data, no time, no pid",
       R"({"provider":"P","id":3006,"user_data":{"QueryName":"wpad.corp"}})"},
      {"nothing but the two required keys", R"({"provider":"P","id":0})"},
      {"keys in another order",
       R"({"event_data":{"A":"1"},"time":"2025-03-14T09:26:54Z","pid":4,)"
       R"("id":12,"provider":"P"})"},
      {"widest id and pid", R"({"provider":"P","id":65535,"pid":4294967295})"},
      {"runs of characters of every width",
       "{\"provider\":\"P\",\"id\":1,\"event_data\":{\"T\":\"a\xd0\x9f\xd1"
       "\x80\xe4\xbd\xa0\xf0\x9f\x9a\x80\xc3\xa9"
       "b\xe4\xbd\xa0\\n\xc3\xa9\"}}"},
      {"keys that start as the record's own",
       R"({"p":1,"pi":2,"pids":3,"pic":10,"pid":4,"provide":5,"providers":6,)"
       R"("i":7,"iD":11,)"
       R"("ids":8,"id":9,"t":"x","times":"x","e":{},"event":{},)"
       R"("event_datum":{},"u":[],"user_dat":{},"provider":"P"})"},
      {"the record's own keys, escaped or spaced",
       R"({"pro\u0076ider":"P","id" :1,"\u0070id":2,"time" : null,)"
       R"( "event_data":{"A":"1"},"user_\u0064ata" :{"B":"2"}})"},
      {"null and empty time, null maps",
       R"({"provider":"P","id":1,"time":null,"event_data":null,"user_data":null})"},
      {"empty time", R"({"provider":"P","id":1,"time":""})"},
      {"time with an offset",
       R"({"provider":"P","id":1,"time":"2025-03-14t03:56:54.5-05:30"})"},
      {"empty maps",
       R"({"provider":"P","id":1,"event_data":{},"user_data":{}})"},
      {"lists of texts",
       R"({"provider":"P","id":1,"event_data":{"L":["a","b\n"],"E":[]}})"},
      {"every short escape",
       R"({"provider":"P","id":1,"event_data":{"S":"\"\\\/\b\f\n\r\t"}})"},
      {"\\u escapes, a surrogate pair and NUL",
       R"({"provider":"P","id":1,"event_data":{"S":"caf\u00e9 \u00E9 \u4e2d )"
       R"(\ud83d\ude80 \u0000 \u001b"}})"},
      {"raw UTF-8 of two, three and four bytes",
       "{\"provider\":\"P\",\"id\":1,\"event_data\":{\"S\":\"caf\xc3\xa9 "
       "\xe4\xb8\xad \xf0\x9f\x9a\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"}}"},
      {"long runs of characters of every width, cut by sixteen-byte blocks "
       "at every byte",
       [] {
         // Runs of two-, three- and four-byte characters, each behind one to
         // four ASCII bytes, so that some block ends inside a character at
         // each of its bytes; escapes right before and after runs.
         const std::string runs[] = {"\xd0\x9f\xd1\x80", "\xe4\xbd\xa0",
                                     "\xf0\x9f\x9a\x80", "\xed\x9f\xbf",
                                     "\xe0\xa0\x80\xf4\x8f\xbf\xbf"};
         std::string text;
         for (int lead = 1; lead <= 4; ++lead) {
           for (const auto& run : runs) {
             text += std::string(static_cast<std::size_t>(lead), 'a');
             for (int i = 0; i < 7; ++i) text += run;
             text += "\\n";
           }
         }
         return "{\"provider\":\"P\",\"id\":1,\"event_data\":{\"S\":\"" + text +
                "\"}}";
       }()},
      {"escapes and UTF-8 across sixteen-byte blocks",
       "{\"provider\":\"P\",\"id\":1,\"event_data\":{\"ScriptBlockText\":"
       "\"0123456789abcde\\\"0123456789abcd\xd0\x9f\xd1\x80\xd0\xb8"
       "\\r\\n\\t<a href=\\\"x\\\">&amp;</a> 0123456789abcdef0123456789\"}}"},
      {"blanks everywhere",
       " \t{ \"provider\" : \"P\" ,\r\"id\" :\t7 , \"event_data\" : { \"A\" : "
       "[ \"x\" , \"y\" ] , \"B\" : \"z\" } } \r"},
      {"other keys of every kind skipped",
       R"({"provider":"P","level":4,"opcode":-1.5e+3,"task":0,"f":0.25E-2,)"
       R"("ok":true,"no":false,"x":null,"s":"\u00e9\"","a":[1,[{}],{"k":[]}],)"
       R"("o":{"n":{"m":"v"},"e":[]},"id":1})"},
      {"numbers near the largest a double holds, skipped",
       R"({"provider":"P","id":1,"a":1e307,"b":-9.99E+307,"c":0.5e308,)"
       R"("d":1e-99999,"e":1e00000000000000000000000000307,"f":)" +
           std::string(308, '9') + R"(.5})"},
      {"names written with escapes",
       R"({"provid\u0065r":"P","\u0069d":1,"event_data":{"Qu\u0065ry":"x",)"
       R"("A\"B":"y","\\":"z"},"o\u0074her":{"\u006b":1}})"},
      {"a property given twice keeps the last value",
       R"({"provider":"P","id":1,"event_data":{"A":"1","A":["2"]}})"},
      {"a long script block",
       "{\"provider\":\"Microsoft-Windows-PowerShell\",\"id\":4104,\"pid\":"
       "5120,\"event_data\":{\"ScriptBlockText\":\"" +
           [] {
             std::string s;
             for (int i = 0; i < 500; ++i) {
               s += "Write-Host \\\"<\xd0\x9f\xd1\x80\xd0\xb8> & "
                    "\\u00e9\\\"\\r\\n";
             }
             return s;
           }() +
           "\"}}"},
  };
}

// Every shape recorders write reads, including the ones that only a careful
// reader gets right (escaped names, numbers near a double's limits).
TEST(ParseTraceLine, ReadsEveryShapeRecordersWrite) {
  for (const auto& c : CommonShapeLines()) {
    auto got = ParseTraceLine(c.line);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_FALSE(got->provider.empty()) << c.name;
  }
}

// Times in every form the reader takes, and near misses it must refuse.
TEST(ParseTraceLine, TimesAndNearMisses) {
  const std::vector<std::pair<std::string, bool>> times = {
      {"2025-03-14T09:26:54.5Z", true},
      {"2025-03-14T09:26:54.123456789Z", true},
      {"2025-03-14T09:26:54+01:30", true},
      {"2025-03-14T09:26:54-00:30", true},
      {"2025-03-14t09:26:54z", true},
      {"2025-03-14T09:26:54", false},  // no zone
      {"2025-03-14T09:26:54.Z", false},
      {"2025-03-14T09:26:54.1234567890Z", false},
      {"2025-03-14T09:26:54Zx", false},
      {"2025-03-14T09:26:55Z", true},
      {"2025-03-14T09:26:5", false},
      {"2025-02-29T09:26:55Z", false},  // not a leap year
      {"2024-02-29T09:26:55Z", true},
      {"2024-02-29T09:26:55.000000001+23:59", true},
      {"2024-02-29T09:26:55+24:00", false},
  };
  for (const auto& [time, valid] : times) {
    const std::string line =
        R"({"provider":"P","id":1,"time":")" + time + R"("})";
    auto got = ParseTraceLine(line);
    ASSERT_EQ(got.has_value(), valid) << time;
    if (valid) {
      EXPECT_TRUE(got->created.has_value()) << time;
    }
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
