/*
 * Checks that trace lines in JSON become the right records, and that bad lines give the exact
 * error text. ParseTraceLine is held to tables written by hand; QuickParseTraceLine and
 * TraceLineReader are then compared with FullParseTraceLine, which serves as the reference. The
 * quick reader may decline a line but must not read it differently. The reader tests feed one
 * TraceLineReader several lines in order, most of them handing records back through Recycle,
 * because what it keeps from earlier lines must not change the next result. Tables carry a case
 * name that goes into the failure messages.
 */
#include "agent/internal/etw/trace_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorix::etw {
namespace {

// 2025-03-14T09:26:54Z
constexpr std::int64_t kSampleSeconds = 1741944414;

// Sets only the seconds and the fraction. The offset stays at its default, which suits the
// expected values here, since a parsed time is expected in UTC with an offset of 0.
base::Time At(std::int64_t seconds, std::uint32_t nanos = 0) {
  base::Time t;
  t.unixSeconds = seconds;
  t.nanos = nanos;
  return t;
}

// The want member is filled by position: provider, id, pid, created, eventData, userData. A new
// field in the middle of Record would shift the table entries below.
struct GoodCase {
  const char* name;
  const char* line;
  Record want;
};

// Compares parsed fields with values written by hand. The tests further down compare one reader
// with another, so a mistake shared by both readers would show only here and in the other tables
// with written results.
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
  // The name goes into each message, since a failure would otherwise point only at the shared line
  // in this loop.
  for (const auto& c : cases) {
    auto got = ParseTraceLine(c.line);
    // Has to be an ASSERT: the lines below read through got, which holds no record after a failed
    // parse. The error text is asked for only when the check fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->provider, c.want.provider) << c.name;
    EXPECT_EQ(got->id, c.want.id) << c.name;
    EXPECT_EQ(got->pid, c.want.pid) << c.name;
    // Presence is compared on its own first. The block below then runs only when both sides hold a
    // time, so a mismatch is reported here and no empty optional is read.
    EXPECT_EQ(got->created.has_value(), c.want.created.has_value()) << c.name;
    if (got->created && c.want.created) {
      EXPECT_EQ(got->created->unixSeconds, c.want.created->unixSeconds)
          << c.name;
      EXPECT_EQ(got->created->nanos, c.want.created->nanos) << c.name;
      // Zero is expected even for the lines written with +01:00 or -05:30, so the offset of the
      // input is folded into the seconds and not kept beside them.
      EXPECT_EQ(got->created->offsetSeconds, 0) << c.name;
    }
    // Comparing the optionals keeps an absent map apart from an empty one: nullopt and
    // PropertyMap{} are not equal. The type of each value counts as well, so the empty list "E"
    // has to come out as a TextList and not as a StructList.
    EXPECT_EQ(got->eventData, c.want.eventData) << c.name;
    EXPECT_EQ(got->userData, c.want.userData) << c.name;
  }
}

// A fraction of one to nine digits counts from the tenth of a second down,
// read by a fresh reader and by one that keeps the last time's date.
TEST(ParseTraceLine, FractionsOfEveryLength) {
  // Lives across all nine passes on purpose. From the second pass on, the date and second are
  // those of the line before and only the fraction differs.
  TraceLineReader reader;
  const std::string digits = "123456789";
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    const std::string fraction = digits.substr(0, n);
    const std::string line = R"({"provider":"P","id":1,"time":")"
                             "2025-03-14T09:26:54." +
                             fraction + R"(Z"})";
    // Pads the digits with zeros to nine places to get nanoseconds. For n = 3, "123" becomes
    // "123000000", and for n = 9 nothing is added. The largest value, 123456789, fits easily in 32
    // bits.
    const auto want = static_cast<std::uint32_t>(
        std::stoul(fraction + std::string(9 - n, '0')));
    auto read = reader.Parse(line);
    ASSERT_TRUE(read.has_value()) << line;
    // Both items need the same type to form one list, so the record behind the reader's pointer is
    // copied into a Result. The two stars go through the Result and then through the pointer,
    // which is why read is asserted above.
    for (auto got : {ParseTraceLine(line), base::Result<Record>(**read)}) {
      ASSERT_TRUE(got.has_value()) << line;
      ASSERT_TRUE(got->created.has_value()) << line;
      EXPECT_EQ(got->created->unixSeconds, kSampleSeconds) << line;
      EXPECT_EQ(got->created->nanos, want) << line;
    }
  }
}

// The error member is the whole message, compared for equality, so any change of wording in the
// parser has to be made here too.
struct BadCase {
  const char* name;
  const char* line;
  const char* error;
};

// These messages belong to the interface of ParseTraceLine: they name the key at fault and, for a
// bad number or time, quote the value that was found.
TEST(ParseTraceLine, Errors) {
  // The numbers sit just past their limits: 65536 is one more than 16 bits hold and 4294967296 one
  // more than 32 bits hold, while the largest allowed values are in the table of good lines.
  // 18446744073709551616 is 2 to the 64th, too big for an integer, so the message shows it as a
  // floating-point number. A null pid is an error, unlike a null time or map. The time cases each
  // break one rule, such as 29 February in 2025, which is not a leap year.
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
    // Stops the test when a bad line is accepted, because error() below has a meaning only for a
    // failed parse.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

// Every field of two records, for messages that name the case.
void ExpectSameRecord(const Record& got, const Record& want,
                      const std::string& name) {
  // Uses EXPECT throughout, so one run shows every field that differs. The optional fields match
  // when both are absent or both hold equal values. A field added to Record needs a line here, or
  // the tests that compare readers will not notice a difference in it.
  EXPECT_EQ(got.provider, want.provider) << name;
  EXPECT_EQ(got.id, want.id) << name;
  EXPECT_EQ(got.pid, want.pid) << name;
  EXPECT_EQ(got.created, want.created) << name;
  EXPECT_EQ(got.eventData, want.eventData) << name;
  EXPECT_EQ(got.userData, want.userData) << name;
}

// The line is a std::string, unlike in the tables above, because some lines are put together at
// run time from repeated pieces.
struct QuickCase {
  const char* name;
  std::string line;
};

// Lines of the shape recorders write.
std::vector<QuickCase> CommonShapeLines() {
  // Two tests use this list, and one of them demands that the quick reader accept each line, so a
  // shape it declines belongs in the table of the test after that. Literals with \x escapes are
  // split where a hex digit follows: "\xa9" and "b" in one literal would be read as a single
  // escape. The large numbers stay below about 1.8e308, the limit of a double: 308 nines and .5
  // are just under 1e308. A tiny one such as 1e-99999 is accepted as well.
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
         // Collects twenty stretches, four leads times five runs, into a single text value, so
         // that block ends fall at many different places in one parse.
         std::string text;
         // Sixteen is a multiple of four, so within one run of four-byte characters the block ends
         // keep cutting at the same byte. Changing the lead from one to four bytes moves that cut
         // through all four bytes. In runs of three-byte characters the cut moves by itself, since
         // 16 leaves a remainder of 1 when divided by 3.
         for (int lead = 1; lead <= 4; ++lead) {
           for (const auto& run : runs) {
             text += std::string(static_cast<std::size_t>(lead), 'a');
             // Seven copies make each run longer than a block: 21 bytes for a single three-byte
             // character and 28 for a four-byte one.
             for (int i = 0; i < 7; ++i) text += run;
             // Adds a backslash and an n, the JSON escape, not a raw line feed, which would make
             // the line invalid. It ends the run, so the reader has to leave its path for plain
             // characters and enter it again.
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

// The quick reader reads them itself, and reads them as the full reader
// does.
TEST(QuickParseTraceLine, ReadsTheCommonShapeAsTheFullReaderDoes) {
  // The quick result is asserted before the full one is asked for. Without that, a quick reader
  // that declined everything would still agree with the full reader on whatever it did read.
  for (const auto& c : CommonShapeLines()) {
    auto quick = QuickParseTraceLine(c.line);
    ASSERT_TRUE(quick.has_value()) << c.name;
    auto full = FullParseTraceLine(c.line);
    ASSERT_TRUE(full.has_value()) << c.name << ": " << full.error().message();
    ExpectSameRecord(*quick, *full, c.name);
  }
}

// Errors, and shapes the quick reader leaves alone: it gives nothing, and
// ParseTraceLine gives what the full reader gives.
TEST(QuickParseTraceLine, LeavesEverythingElseToTheFullReader) {
  // Not all of these lines are errors: the structured property and the id given twice, for
  // instance, are good lines that only the full reader takes. The quick reader answers both kinds
  // with an empty optional, without saying which it was, so ParseTraceLine has to go on to the
  // full reader to tell them apart. The vector is not const because the lines with bad UTF-8 are
  // appended further down.
  std::vector<QuickCase> cases = {
      {"empty", ""},
      {"not JSON", "provider=P id=1"},
      {"cut short", R"({"provider":"P","id":1)"},
      {"cut inside a text", R"({"provider":"P)"},
      {"trailing text", R"({"provider":"P","id":1} x)"},
      {"array", R"([{"provider":"P","id":1}])"},
      {"missing provider", R"({"id":1})"},
      {"missing id", R"({"provider":"P"})"},
      {"provider not text", R"({"provider":7,"id":1})"},
      {"id too wide", R"({"provider":"P","id":65536})"},
      {"pid too wide", R"({"provider":"P","id":1,"pid":4294967296})"},
      {"id negative", R"({"provider":"P","id":-1})"},
      {"id with a leading zero", R"({"provider":"P","id":01})"},
      {"id with a fraction of zero", R"({"provider":"P","id":1.0})"},
      {"id with an exponent", R"({"provider":"P","id":1e2})"},
      {"id of many digits", R"({"provider":"P","id":000000000000000000001})"},
      {"pid null", R"({"provider":"P","id":1,"pid":null})"},
      {"key given twice", R"({"provider":"P","id":1,"id":2})"},
      {"bad time", R"({"provider":"P","id":1,"time":"2025-02-29T00:00:00Z"})"},
      {"time not text", R"({"provider":"P","id":1,"time":17})"},
      {"structured property",
       R"({"provider":"P","id":1,"user_data":{"Structures":[{"k":"v"}]}})"},
      {"number property", R"({"provider":"P","id":1,"event_data":{"A":1}})"},
      {"null property", R"({"provider":"P","id":1,"event_data":{"A":null}})"},
      {"list with a number",
       R"({"provider":"P","id":1,"event_data":{"A":["x",1]}})"},
      {"map not an object", R"({"provider":"P","id":1,"event_data":"x"})"},
      {"byte order mark", "\xef\xbb\xbf{\"provider\":\"P\",\"id\":1}"},
      {"control byte in a text", "{\"provider\":\"P\x01\",\"id\":1}"},
      {"line feed in a text", "{\"provider\":\"P\nQ\",\"id\":1}"},
      {"unknown escape", R"({"provider":"P\x","id":1})"},
      {"backslash that ends the line", R"({"provider":"P\)"},
      {"short \\u escape", R"({"provider":"P\u12","id":1})"},
      {"lone high surrogate", R"({"provider":"P\ud800","id":1})"},
      {"high surrogate then text", R"({"provider":"P\ud800x\udc00","id":1})"},
      {"lone low surrogate", R"({"provider":"P\udc00","id":1})"},
      {"two high surrogates", R"({"provider":"P\ud800\ud800","id":1})"},
      {"over-long UTF-8", "{\"provider\":\"P\xc0\x80\",\"id\":1}"},
      {"UTF-8 surrogate", "{\"provider\":\"P\xed\xa0\x80\",\"id\":1}"},
      {"UTF-8 above U+10FFFF", "{\"provider\":\"P\xf4\x90\x80\x80\",\"id\":1}"},
      {"cut UTF-8", "{\"provider\":\"P\xe4\xb8\",\"id\":1}"},
      {"a bad byte after good characters",
       "{\"provider\":\"P\xd0\x9f\xe4\xbd\xa0\xf0\x9f\x9a\x80\xff\",\"id\":1}"},
      {"a cut character after good ones",
       "{\"provider\":\"P\xd0\x9f\xe4\xbd\xa0\xe4\xbd\",\"id\":1}"},
      {"stray continuation byte", "{\"provider\":\"P\x80\",\"id\":1}"},
      {"bad number in another key", R"({"provider":"P","id":1,"x":-})"},
      {"number too large for a double in another key",
       R"({"provider":"P","id":1,"pi/d":1e880})"},
      {"exponent past any limit in another key",
       R"({"provider":"P","id":1,"x":-1e99999999999999999999999})"},
      {"integer too large for a double in another key",
       R"({"provider":"P","id":1,"x":)" + std::string(400, '7') + "}"},
      {"more properties than the quick reader keeps in a map",
       [] {
         // Writes 300 different names, N300 down to N1, and then N1 once more, 301 properties in
         // all. Each pass ends with a comma, which is right only because the repeated N1 follows.
         // That last entry also makes the readers settle a duplicate in a map of this size.
         std::string line = R"({"provider":"P","id":1,"event_data":{)";
         for (int i = 300; i > 0; --i) {
           line += "\"N" + std::to_string(i) + "\":\"v\",";
         }
         return line + R"("N1":"last"}})";
       }()},
      {"bad literal in another key", R"({"provider":"P","id":1,"x":nul})"},
      {"trailing comma", R"({"provider":"P","id":1,})"},
      {"missing colon", R"({"provider" "P","id":1})"},
  };
  // Bad UTF-8 among good characters, with the line going on well past it,
  // at each byte of the first blocks of sixteen: the characters before it
  // (two-byte ones, then three-byte ones) put it at every place in a block,
  // or cut it by the block's end.
  const std::pair<const char*, std::string> faults[] = {
      {"an over-long three-byte form", "\xe0\x9f\xbf"},
      {"an over-long two-byte form", "\xc1\xbf"},
      {"a UTF-8 surrogate", "\xed\xa0\x80"},
      {"a character above U+10FFFF", "\xf4\x90\x80\x80"},
      {"an over-long four-byte form", "\xf0\x8f\xbf\xbf"},
      {"a byte that starts nothing", "\xf5\x80\x80\x80"},
      {"a byte never in UTF-8", "\xff"},
      {"a stray continuation byte", "\xbf"},
      {"a lead without its last byte", "\xf0\x9f\x9a"},
      {"a lead before ASCII", "\xe4x"},
  };
  // Two and three bytes long. Together they can make up the distances needed below, which
  // characters of one width alone could not do in so few steps.
  const std::string two = "\xc3\xa9", three = "\xe4\xbd\xa0";
  for (const auto& [fault, bytes] : faults) {
    // The characters before the fault take 2 * twos + 3 * threes bytes; twos = 1 and threes = 2
    // give 8. The 18 combinations reach each remainder from 0 to 15 when divided by 16, the 1
    // coming from 2 + 15 = 17. Fewer passes of either loop would leave some places in a block
    // untried.
    for (int twos = 0; twos < 3; ++twos) {
      for (int threes = 0; threes < 6; ++threes) {
        std::string text;
        for (int i = 0; i < twos; ++i) text += two;
        for (int i = 0; i < threes; ++i) text += three;
        text += bytes;
        // Adds 18 more bytes of good text, more than one block, so the fault is met while whole
        // blocks are still being read and not only in the handling of a short rest.
        for (int i = 0; i < 6; ++i) text += three;
        cases.push_back(
            {fault, R"({"provider":"P)" + text + R"( and more","id":1})"});
      }
    }
  }
  // Both outcomes are fine as long as ParseTraceLine and the full reader agree: equal records for
  // good lines, equal messages for bad ones.
  for (const auto& c : cases) {
    EXPECT_FALSE(QuickParseTraceLine(c.line).has_value()) << c.name;
    auto got = ParseTraceLine(c.line);
    auto full = FullParseTraceLine(c.line);
    // Has to stop the test on a mismatch, because the branches below read full on the strength of
    // what got holds.
    ASSERT_EQ(got.has_value(), full.has_value()) << c.name;
    if (got) {
      ExpectSameRecord(*got, *full, c.name);
    } else {
      EXPECT_EQ(got.error().message(), full.error().message()) << c.name;
    }
  }
}

// Lines bent at random, with a fixed seed: wherever the quick reader gives a
// record, the full reader must give the same one.
TEST(QuickParseTraceLine, AgreesWithTheFullReaderOnBentLines) {
  // Three starting points that lead the edits to different code: plain texts with a time, texts
  // full of escapes with a null time, and lists with raw two-byte characters beside a key that is
  // skipped. All three are valid before any edit.
  const std::string bases[] = {
      R"({"provider":"Microsoft-Windows-DNS-Client","id":3006,"pid":1880,)"
      R"("time":"2025-03-14T09:26:54.0113208Z","event_data":{"QueryName":)"
      R"("fileserver01","QueryType":"1","ServerList":""}})",
      R"({"provider":"PowerShellCore","id":4104,"pid":7440,"time":null,)"
      R"("event_data":{"ScriptBlockText":"Get-Process | ? { $_.CPU -gt 1 } )"
      R"(# caf\u00e9 \"<&>\"\r\n\t\ud83d\ude80","Path":"C:\\x.ps1"}})",
      "{\"provider\":\"P\",\"id\":12,\"user_data\":{\"L\":[\"a\",\"\xd0\x9f"
      "\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\"],\"E\":[]},\"level\":4,"
      "\"x\":[1.5e3,{\"k\":null}]}",
  };
  // Mostly characters that mean something in JSON: quotes, brackets, digits, signs, blanks, and
  // letters found in literals, escapes and exponents. Random letters would mostly land in texts
  // and change little.
  constexpr char kAlphabet[] = "\"\\{}[]:,0123456789-+.eEutfnl /x \t\r";
  // Continuation bytes, lead bytes of each length, bytes that cannot occur in UTF-8 such as 0xc0
  // and 0xf5, and one control byte, 0x01, which JSON does not allow raw in a text.
  constexpr unsigned char kHighBytes[] = {0x80, 0xbf, 0xc0, 0xc3, 0xe2,
                                          0xed, 0xf0, 0xf4, 0xf5, 0x01};
  // Starts from a constant, so the lines come out the same from run to run and a failing trial can
  // be repeated.
  std::uint64_t state = 20250314;
  // A linear congruential generator that relies on unsigned arithmetic wrapping at 64 bits. The
  // lowest bits of such a state repeat after short cycles, so the low 33 are dropped and the upper
  // 31 used. The result lies in 0 to n - 1, and n must not be zero.
  auto next = [&state](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  int quickRecords = 0;
  int trials = 0;
  for (const auto& base : bases) {
    // The running count goes up in the loop header, so the continue below cannot skip it. It
    // numbers the trials across all bases and gives the total for the check at the end.
    for (int trial = 0; trial < 4000; ++trial, ++trials) {
      std::string line = base;
      const auto edits = 1 + next(3);
      for (std::uint64_t e = 0; e < edits; ++e) {
        // May equal line.size(), so that an insertion can also land after the last byte. The
        // replace and erase cases test for that position and then leave the line as it is.
        const std::size_t at = next(line.size() + 1);
        // About one edit in five uses a byte from kHighBytes. The alphabet is taken with sizeof
        // less one, which keeps the terminating zero of the literal out of the choice.
        const char c =
            next(5) == 0
                ? static_cast<char>(kHighBytes[next(sizeof kHighBytes)])
                : kAlphabet[next(sizeof kAlphabet - 1)];
        switch (next(4)) {
          case 0:
            if (at < line.size()) line[at] = c;
            break;
          case 1:
            line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          case 2:
            // Removes one to three bytes; erase stops at the end of the line if fewer are left.
            // Three edits can thus remove at most nine bytes, far fewer than any base has, so
            // line.size() stays above zero for the generator call in the default case.
            if (at < line.size()) line.erase(at, 1 + next(3));
            break;
          default:
            // Copies up to seven bytes from one place to another, which can double keys, quotes or
            // brackets in ways that single bytes rarely do. substr returns a new string, so the
            // line can be changed while the piece is inserted.
            line.insert(at, line.substr(next(line.size()), next(8)));
        }
      }
      const std::string name = "trial " + std::to_string(trials) + ": " + line;
      auto quick = QuickParseTraceLine(line);
      // An empty result is allowed for any line, good or bad, so there is nothing to compare. Only
      // a record that the quick reader did give can be wrong.
      if (!quick) continue;
      ++quickRecords;
      auto full = FullParseTraceLine(line);
      ASSERT_TRUE(full.has_value()) << name << "\n" << full.error().message();
      ExpectSameRecord(*quick, *full, name);
    }
  }
  // Both outcomes must have come up often enough to mean something.
  EXPECT_GT(quickRecords, trials / 20);
  // Three bases with 4000 trials each make 12000 trials, so the quick reader must accept more than
  // 600 and fewer than 11400 of them. Nearly all declined would mean that few records were
  // compared; nearly all accepted, that the edits hardly damage the lines. A change to the bases
  // or the edits can move this share.
  EXPECT_LT(quickRecords, trials - trials / 20);
}

// A reader fed records back reuses their entries and texts: nothing of the
// records before may show in the record it makes next.
TEST(TraceLineReader, ReusedMemoryLeavesNothingBehind) {
  struct testCase {
    const char* name;
    std::vector<std::string> before;  // read, then handed back
    std::string line;                 // read next
  };
  // Much longer than the "s" that follows it, so a text refilled without being cut to its new
  // length would show at once.
  const std::string longText(3000, 'x');
  // Each case pairs an earlier record with a line on which leftovers would be visible: after
  // ["x","y","z"], the list ["q"] must hold one text, not three. Cases of the same kind repeat
  // provider and id but change the names, their number or the map. The provider pairs have equal
  // lengths, 6, 15 and 32 bytes, and differ in one letter or word near the start or the end, so a
  // comparison by length or by only part of the name would take one for the other.
  const testCase cases[] = {
      {"a shorter list after a list",
       {R"({"provider":"P","id":1,"event_data":{"A":["x","y","z"]}})"},
       R"({"provider":"P","id":1,"event_data":{"A":["q"]}})"},
      {"an empty list after a list",
       {R"({"provider":"P","id":1,"event_data":{"A":["x"]}})"},
       R"({"provider":"P","id":1,"event_data":{"A":[]}})"},
      {"a text after a list",
       {R"({"provider":"P","id":1,"event_data":{"A":["x"]}})"},
       R"({"provider":"P","id":1,"event_data":{"A":"t"}})"},
      {"a list after a text",
       {R"({"provider":"P","id":1,"event_data":{"A":"t"}})"},
       R"({"provider":"P","id":1,"event_data":{"A":["x"]}})"},
      {"a short text after a long one",
       {R"({"provider":"P","id":1,"event_data":{"S":")" + longText + R"("}})"},
       R"({"provider":"P","id":1,"event_data":{"S":"s"}})"},
      {"an empty text after a text",
       {R"({"provider":"P","id":1,"event_data":{"S":"abc"}})"},
       R"({"provider":"P","id":1,"event_data":{"S":""}})"},
      {"fewer entries, other names",
       {R"({"provider":"Microsoft-Windows-Kernel-Process","id":1,)"
        R"("event_data":{"ImageName":"\\Device\\X\\a.exe","ProcessID":"4",)"
        R"("PackageRelativeAppId":"some long value here"},)"
        R"("user_data":{"U":"u"}})"},
       R"({"provider":"P","id":3006,"user_data":{"QueryName":"q"}})"},
      {"no maps after maps",
       {R"({"provider":"P","id":1,"event_data":{"A":"a"},"user_data":{}})"},
       R"({"provider":"P","id":1})"},
      {"structured entries before",
       {R"({"provider":"P","id":1,"user_data":{"Structures":[{"k":"v"}]}})"},
       R"({"provider":"P","id":1,"user_data":{"Structures":["k"]}})"},
      {"a name given twice",
       {R"({"provider":"P","id":1,"event_data":{"A":"1","B":"2"}})"},
       R"({"provider":"P","id":1,"event_data":{"A":"3","A":["4"],"A":"5"}})"},
      {"the same kind without pid or time",
       {R"({"provider":"P","id":1,"pid":77,"time":"2025-03-14T09:26:54.5Z",)"
        R"("event_data":{"A":"a"}})"},
       R"({"provider":"P","id":1,"event_data":{"A":"x"}})"},
      {"a map before the kind is known",
       {R"({"provider":"P","id":1,"event_data":{"A":"a","B":"b"}})"},
       R"({"provider":"P","event_data":{"A":"x"},"id":1,"user_data":{"B":"y"}})"},
      {"the same kind with fewer names",
       {R"({"provider":"P","id":1,"event_data":{"A":"a","B":"b","C":"c"}})"},
       R"({"provider":"P","id":1,"event_data":{"A":"x","C":"y"}})"},
      {"the same kind with more names",
       {R"({"provider":"P","id":1,"event_data":{"A":"a"}})"},
       R"({"provider":"P","id":1,"event_data":{"A":"x","B":"y"}})"},
      {"the same kind with other names",
       {R"({"provider":"P","id":1,"event_data":{"A":"a","B":"b"}})"},
       R"({"provider":"P","id":1,"event_data":{"A":"x","Z":"y"}})"},
      {"the same kind with a name twice",
       {R"({"provider":"P","id":1,"event_data":{"A":"a","B":"b"}})"},
       R"({"provider":"P","id":1,"event_data":{"A":"x","A":"y"}})"},
      {"the same kind with a name twice and one more",
       {R"({"provider":"P","id":1,"event_data":{"A":"a","B":"b"}})"},
       R"({"provider":"P","id":1,"event_data":{"A":"x","A":"y","C":"z"}})"},
      {"the same kind, the other map",
       {R"({"provider":"P","id":1,"event_data":{"A":"a"}})"},
       R"({"provider":"P","id":1,"user_data":{"A":"x"}})"},
      {"the same kind, no map",
       {R"({"provider":"P","id":1,"event_data":{"A":"a"},"user_data":{}})"},
       R"({"provider":"P","id":1,"event_data":null})"},
      {"the same kind, an empty map",
       {R"({"provider":"P","id":1,"event_data":{"A":"a"}})"},
       R"({"provider":"P","id":1,"event_data":{}})"},
      {"the same kind, a list where a text was",
       {R"({"provider":"P","id":1,"event_data":{"A":"a"}})"},
       R"({"provider":"P","id":1,"event_data":{"A":["l"]}})"},
      {"a map before the provider, then another",
       {R"({"provider":"P","id":1,"event_data":{"A":"a"},"user_data":{"U":"u"}})"},
       R"({"event_data":{"B":"b"},"provider":"P","id":1,"user_data":{"V":"v"}})"},
      {"another provider of the same length, short",
       {R"({"provider":"Prov-A","id":1,"event_data":{"A":"a"}})"},
       R"({"provider":"Prov-B","id":1,"event_data":{"A":"x"}})"},
      {"another provider of the same length, of up to sixteen bytes",
       {R"({"provider":"Provider-Name-A","id":1,"event_data":{"A":"a"}})"},
       R"({"provider":"Provider-Name-B","id":1,"event_data":{"A":"x"}})"},
      {"another provider of up to sixteen bytes, differing at its start",
       {R"({"provider":"Provider-Name-A","id":1,"event_data":{"A":"a"}})"},
       R"({"provider":"provider-Name-A","id":1,"event_data":{"A":"x"}})"},
      {"another provider of the same length, long",
       {R"({"provider":"Microsoft-Windows-Kernel-Network","id":1,)"
        R"("event_data":{"A":"a"}})"},
       R"({"provider":"Microsoft-Windows-Kernel-Process","id":1,)"
       R"("event_data":{"A":"x"}})"},
      {"another provider of the same length, differing at its start",
       {R"({"provider":"Microsoft-Windows-Kernel-Network","id":1,)"
        R"("event_data":{"A":"a"}})"},
       R"({"provider":"microsoft-Windows-Kernel-Network","id":1,)"
       R"("event_data":{"A":"x"}})"},
      {"the same provider, another event",
       {R"({"provider":"P","id":1,"event_data":{"A":"a","B":"b"}})"},
       R"({"provider":"P","id":2,"event_data":{"A":"x"}})"},
      {"the same kind with names written with escapes",
       {R"({"provider":"P","id":1,"event_data":{"Query":"a","AB":"b"}})"},
       R"({"provider":"P","id":1,"event_data":{"Qu\u0065ry":"x","A\u0042":"y"}})"},
      {"many records back at once",
       {R"({"provider":"A","id":1,"event_data":{"A":["1","2"],"B":"b"}})",
        R"({"provider":"B","id":2,"event_data":{"A":"a","C":["c"]}})",
        R"({"provider":"C","id":3,"user_data":{"D":"d"}})"},
       R"({"provider":"D","id":4,"event_data":{"C":[],"A":"x","D":["y"]}})"},
  };
  for (const auto& c : cases) {
    // A new reader for each case, so that only the lines in before can have left anything in it.
    TraceLineReader reader;
    std::vector<std::unique_ptr<Record>> spent;
    for (const auto& line : c.before) {
      auto rec = reader.Parse(line);
      ASSERT_TRUE(rec.has_value()) << c.name << ": " << line;
      // Moves the pointer out of the result, which leaves rec without a record. The vector now
      // owns it until Recycle takes it over.
      spent.push_back(std::move(*rec));
    }
    // All the earlier records go back in one call. Recycle must leave the vector empty, which the
    // next line checks, since other tests go on filling the same vector after the call.
    reader.Recycle(spent);
    EXPECT_TRUE(spent.empty()) << c.name;
    auto got = reader.Parse(c.line);
    // The reference comes from a call that is given no reader and no spent records, so nothing
    // from the lines before can reach it.
    auto want = FullParseTraceLine(c.line);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    ASSERT_TRUE(want.has_value()) << c.name;
    ExpectSameRecord(**got, *want, c.name);
  }
}

// Spent records whose names hold a quote, a backslash, a control character
// or bytes above 0x7F (each written with an escape), followed by a line
// that writes such a name raw. Raw, the first three are not JSON and
// must be refused as the full reader refuses them; the last is good JSON.
TEST(TraceLineReader, NamesOfASpentRecordMatchOnlyWhatJSONAllows) {
  // Opens the record and its event_data object. The cases supply only the members, and "}}" closes
  // both objects again.
  const std::string head = R"({"provider":"P","id":1,"event_data":{)";
  struct testCase {
    const char* name;
    std::string spentNames;  // the object of the spent record
    std::string line;        // the object of the line read next
    bool valid;
  };
  // 22 bytes, so that names longer than sixteen bytes are tried as well as short ones.
  const std::string longName = "LongerThanSixteenBytes";
  // In the first case the stored name is A"B once its escape is decoded, and the next line holds
  // those same three bytes between its quotes. Matching stored bytes against the raw line would
  // find them equal, although in JSON the name ends at the inner quote. In the prefix case, AB
  // must not be taken for the stored ABC; the closing quote has to come right after the name.
  const testCase cases[] = {
      {"a quote", R"("A\"B":"a","C":"c")", R"("A"B":"x","C":"y")", false},
      {"a backslash", R"("A\\B":"a","C":"c")", R"("A\B":"x","C":"y")", false},
      {"a control character", R"("A\u0001":"a","C":"c")",
       "\"A\x01\":\"x\",\"C\":\"y\"", false},
      {"a quote, in a long name", "\"" + longName + R"(\"":"a","C":"c")",
       "\"" + longName + R"("":"x","C":"y")", false},
      {"a backslash, in a long name", "\"" + longName + R"(\\":"a","C":"c")",
       "\"" + longName + R"(\":"x","C":"y")", false},
      {"bytes above 0x7F", R"("Gr\u00fc\u00dfe":"a","C":"c")",
       R"("Grüße":"x","C":"y")", true},
      {"a prefix of the name", R"("ABC":"a","C":"c")", R"("AB":"x","C":"y")",
       true},
      {"blanks around the colon", R"("AB":"a","C":"c")",
       R"("AB" : "x" , "C" :"y")", true},
  };
  for (const auto& c : cases) {
    TraceLineReader reader;
    std::vector<std::unique_ptr<Record>> spent;
    // Twice, so that the second refills the first and the reader learns
    // where each name comes.
    for (int i = 0; i < 2; ++i) {
      auto first = reader.Parse(head + c.spentNames + "}}");
      ASSERT_TRUE(first.has_value())
          << c.name << ": " << first.error().message();
      spent.push_back(std::move(*first));
      // Hands the record back before the next pass, so the second Parse has a spent record to draw
      // on and the line under test meets a reader that has seen these names twice.
      reader.Recycle(spent);
    }
    const std::string line = head + c.line + "}}";
    auto got = reader.Parse(line);
    auto want = FullParseTraceLine(line);
    // Checks the table against the full reader first. If this fails, the expectation in the case
    // is wrong, not the reader that keeps records.
    ASSERT_EQ(want.has_value(), c.valid) << c.name;
    ASSERT_EQ(got.has_value(), c.valid) << c.name;
    if (c.valid) ExpectSameRecord(**got, *want, c.name);
  }
}

// Times read one after another by one reader, which keeps the date and
// second of the last one: a time that shares them, or only part of them,
// reads as it reads on its own, and a bad one is still refused.
TEST(TraceLineReader, TimesInARowReadAsEachOnItsOwn) {
  // The order is part of the test, as each time follows one that shares its date, its second or
  // neither. Offsets must apply even when the rest repeats: 09:26:54+01:30 is 07:56:54 and
  // 09:26:54-00:30 is 09:56:54. An offset can also change the day: 29 February 09:26:55 at +23:59
  // is 28 February 09:27:55. Bad times stand between good ones, so a refused time must not spoil
  // what is kept for the next.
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
  TraceLineReader reader;
  std::vector<std::unique_ptr<Record>> spent;
  // In the second round the first time comes after ones from February 2024, so the reader has to
  // return to a date it had already left.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [time, valid] : times) {
      const std::string line =
          R"({"provider":"P","id":1,"time":")" + time + R"("})";
      auto got = reader.Parse(line);
      auto want = FullParseTraceLine(line);
      ASSERT_EQ(want.has_value(), valid) << time;
      ASSERT_EQ(got.has_value(), valid) << time;
      // A refused line gives no record, so there is nothing to compare or hand back, and the
      // reader goes straight on to the next time.
      if (!valid) continue;
      ExpectSameRecord(**got, *want, time);
      spent.push_back(std::move(*got));
      reader.Recycle(spent);
    }
  }
}

// Records of one kind, each handed back before the next is read: the reader
// guesses where each name sits from the record before, and a wrong guess
// must cost time only.
TEST(TraceLineReader, RecordsOfOneKindInChangingShapes) {
  // Provider and id are the same for all lines, so it is only the names, their order and their
  // values that change from record to record.
  const std::string head = R"({"provider":"P","id":7,"event_data":{)";
  // The values run from 1 to 33 without a repeat. A value left over from an earlier record, or
  // stored under the wrong name, therefore cannot equal the right one by chance. The lines have to
  // stay in this order, since each is meant to confirm or upset what the one before it taught the
  // reader.
  const std::vector<std::string> objects = {
      R"("A":"1","B":"2","C":"3")",
      R"("A":"4","B":"5","C":"6")",     // the same order
      R"("C":"7","A":"8","B":"9")",     // another order
      R"("C":"10","A":"11","B":"12")",  // that order again
      R"("B":"13","C":"14")",           // fewer names
      R"("B":"15","C":"16","A":"17")",  // more again
      R"("A":"18","B":"19","D":"20")",  // one name replaced
      R"("A":"21","B":"22","D":"23","E":["24"])",
      R"("A":"25","A":"26","D":"27","E":"28")",  // a name twice
      R"("E":["29","30"],"D":"31","B":"32","A":"33")",
  };
  TraceLineReader reader;
  std::vector<std::unique_ptr<Record>> spent;
  for (const auto& o : objects) {
    const std::string line = head + o + "}}";
    auto got = reader.Parse(line);
    auto want = FullParseTraceLine(line);
    ASSERT_TRUE(got.has_value()) << line;
    ASSERT_TRUE(want.has_value()) << line;
    ExpectSameRecord(**got, *want, line);
    spent.push_back(std::move(*got));
    // The record goes back before the next line is read, so its entries are there to be refilled.
    // Keeping it would leave the reader without that memory and the reuse untested.
    reader.Recycle(spent);
  }
}

// Every line of the common shape, read over and over with records handed
// back in batches of varied size, reads as the full reader reads it.
TEST(TraceLineReader, ReadsLikeTheFullReaderRoundAfterRound) {
  const std::vector<QuickCase> lines = CommonShapeLines();
  TraceLineReader reader;
  std::vector<std::unique_ptr<Record>> made;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Steps through the list by seven, so that neighbours in the table are not read one after
      // another; in round 0 the order starts 0, 7, 14, 21, 4. This visits each of the 24 lines
      // once a round because 7 and 24 share no factor. With a number of lines divisible by 7, some
      // would be left out.
      const auto& c = lines[(i * 7 + round) % lines.size()];
      const std::string name =
          std::string(c.name) + ", round " + std::to_string(round);
      auto got = reader.Parse(c.line);
      auto want = FullParseTraceLine(c.line);
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
      ASSERT_TRUE(want.has_value()) << name;
      ExpectSameRecord(**got, *want, name);
      made.push_back(std::move(*got));
      if (made.size() == 1 + (i + round) % 4) reader.Recycle(made);
    }
  }
}

// Records handed back keep only so much memory for the records made from
// them: whatever way a text got long or a list got filled, the record read
// last holds no text with more room than a spent record keeps and no list
// with room for more texts than that.
TEST(TraceLineReader, SpentRecordsKeepLittleRoom) {
  // Serves as a limit for two things, bytes in a text and entries in a list. It is written out
  // here, so if the reader is allowed to keep more, this number has to rise with it.
  constexpr std::size_t kKeptRoom = 1024;  // the room a spent text keeps
  // Builds a whole line from a provider and the members of event_data. Changing the provider
  // changes the kind of the record, which the last case needs.
  const auto line = [](const std::string& provider, const std::string& object) {
    return R"({"provider":")" + provider + R"(","id":1,"event_data":{)" +
           object + "}}";
  };
  const auto text = [](std::size_t n) { return std::string(n, 'x'); };
  // Each piece is 20 bytes in the line and 16 once decoded, so 150 pieces give 3000 bytes that
  // decode to 2400. The text is thus still well above kKeptRoom after its escapes have shrunk.
  std::string escaped;
  while (escaped.size() < 3000) escaped += R"(Write-Host \"x\"\r\n)";
  // 2000 short texts, more entries than kKeptRoom, so it is the list itself that gets too much
  // room and not the texts in it.
  std::string list;
  for (int i = 0; i < 2000; ++i) {
    list += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  }
  struct testCase {
    const char* name;
    std::vector<std::string> lines;  // each read, then handed back
  };
  // Each case ends with a short line that could be read into memory from the long one. Texts of
  // 600 and 700 bytes are both below 1024, but a string that grows from one to the other may take
  // double its old room, about 1200. The id given twice makes the quick reader decline, so the
  // long text comes from the full reader. In the last case the names stop matching after the long
  // text, and two lines of another provider follow.
  const testCase cases[] = {
      {"a long text",
       {line("P", R"("S":")" + text(3000) + R"(")"), line("P", R"("S":"s")")}},
      {"a long text with escapes",
       {line("P", R"("S":")" + escaped + R"(")"), line("P", R"("S":"s")")}},
      {"a text that grows past the room in steps",
       {line("P", R"("S":")" + text(600) + R"(")"),
        line("P", R"("S":")" + text(700) + R"(")"), line("P", R"("S":"s")")}},
      {"a long list",
       {line("P", R"("L":[)" + list + "]"), line("P", R"("L":["l"])")}},
      {"a long text the full reader read",
       {R"({"provider":"P","id":1,"id":1,"event_data":{"S":")" + text(3000) +
            R"("}})",
        line("P", R"("S":"s")")}},
      {"a long text left over from a refill that failed",
       {line("P", R"("A":"a","B":"b","C":"c")"),
        line("P", R"("A":")" + text(3000) + R"(","Z":"z")"),
        line("Q", R"("X":"x","Y":"y","Z":"z")"),
        line("Q", R"("X":"x","Y":"y","Z":"z")")}},
  };
  for (const auto& c : cases) {
    TraceLineReader reader;
    std::vector<std::unique_ptr<Record>> spent;
    std::unique_ptr<Record> last;
    for (const auto& l : c.lines) {
      // Hands back the record of the line before, so each Parse can draw on it. The final record
      // is not handed back and stays in last for the checks. On the first pass spent is empty, and
      // Recycle has to accept that.
      if (last) spent.push_back(std::move(last));
      reader.Recycle(spent);
      auto rec = reader.Parse(l);
      ASSERT_TRUE(rec.has_value()) << c.name << ": " << rec.error().message();
      last = std::move(*rec);
    }
    ASSERT_TRUE(last->eventData.has_value()) << c.name;
    // Looks at the type of each value, as texts and lists have room of their own. get_if gives
    // null for any other type, so a list of objects would pass unchecked.
    for (const auto& [name, value] : *last->eventData) {
      if (const auto* t = std::get_if<std::string>(&value)) {
        // Measures capacity, not size: the texts read last are one letter long, and only the
        // capacity shows how much memory came along from an earlier record.
        EXPECT_LE(t->capacity(), kKeptRoom) << c.name << ", " << name;
      } else if (const auto* l = std::get_if<TextList>(&value)) {
        EXPECT_LE(l->capacity(), kKeptRoom) << c.name << ", " << name;
      }
    }
  }
}

// An empty line counts as blank here, while ParseTraceLine reports it as invalid JSON. A caller
// that wants to pass over blank lines therefore has to ask this first. Spaces, tabs and carriage
// returns are blanks, so a line with nothing but the rest of a CRLF ending counts as blank too.
TEST(IsBlankTraceLine, OnlyBlanks) {
  EXPECT_TRUE(IsBlankTraceLine(""));
  EXPECT_TRUE(IsBlankTraceLine(" \t \r"));
  EXPECT_FALSE(IsBlankTraceLine(" {} "));
  EXPECT_FALSE(IsBlankTraceLine("x"));
}

}  // namespace
}  // namespace sorix::etw
