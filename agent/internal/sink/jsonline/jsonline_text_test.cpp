// The texts of a JSON line: escapes and UTF-8 against the stated rules and
// against an independent reference, inside whole lines.
#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "agent/internal/event/event.h"
#include "agent/internal/sink/jsonline/jsonline.h"
#include "agent/internal/sink/jsonline/jsonline_testing.h"

namespace sorix::sink {
namespace {

using event::Event;
using jsonline_testing::Hex;
using jsonline_testing::Line;
using jsonline_testing::Minimal;
using jsonline_testing::MinimalLineWithHost;
using jsonline_testing::RandomText;
using jsonline_testing::Reference;
using jsonline_testing::WithHost;

// The line gives the reference's text for `in`.
void ExpectReference(const std::string& in, const std::string& what) {
  ASSERT_EQ(Hex(Line(WithHost(in))), Hex(MinimalLineWithHost(Reference(in))))
      << what;
}

struct TextCase {
  const char* name;
  std::string_view in;
  std::string_view want;  // inside the quotes
};

// Checks a case alone and inside longer ASCII and non-ASCII text, so that
// it comes at the start, in the middle and at the end of runs of text
// written as it is.
void CheckText(const TextCase& tc) {
  const std::string e2 = "\u00e9\u00e9";
  const std::string e16 = e2 + e2 + e2 + e2 + e2 + e2 + e2 + e2;
  const struct {
    std::string before, after;
  } contexts[] = {
      {"", ""},
      {"", e16 + e16},
      {"0123456789abcdef", "0123456789abcdef"},
      {"ab", e16 + e16},
      {e16 + "x", e16 + e16},
      {e2 + e2 + e2, "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : contexts) {
    const std::string in = c.before + std::string(tc.in) + c.after;
    const std::string want = c.before + std::string(tc.want) + c.after;
    EXPECT_EQ(Line(WithHost(in)), MinimalLineWithHost(want))
        << tc.name << " after " << c.before.size() << " bytes";
  }
  // The reference must agree, or the random tests below prove nothing.
  EXPECT_EQ(Reference(tc.in), tc.want) << "reference: " << tc.name;
}

TEST(JSONLineEscapeTest, Escaping) {
  using namespace std::string_view_literals;
  const TextCase cases[] = {
      {"empty", "", ""},
      {"plain", "hp-lab-03.example", "hp-lab-03.example"},
      {"quotation mark", "say \"hi\"", R"(say \"hi\")"},
      {"backslash", R"(C:\Windows)", R"(C:\\Windows)"},
      {"backspace", "\b", R"(\b)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"form feed", "\f", R"(\f)"},
      {"carriage return", "a\r\n", R"(a\r\n)"},
      {"NUL", "a\0b"sv, R"(a\u0000b)"},
      {"0x01", "\x01", R"(\u0001)"},
      {"vertical tab", "\v", R"(\u000b)"},
      {"escape 0x1B", "\x1b[31m", R"(\u001b[31m)"},
      {"0x1F", "\x1f", R"(\u001f)"},
      {"less-than", "<script>", R"(\u003cscript\u003e)"},
      {"ampersand", "a&&b", R"(a\u0026\u0026b)"},
      {"solidus is not escaped", "</a>", R"(\u003c/a\u003e)"},
      {"DEL is not escaped", "\x7f", "\x7f"},
      {"printable ASCII",
       " !#$%'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
       "abcdefghijklmnopqrstuvwxyz{|}~",
       " !#$%'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
       "abcdefghijklmnopqrstuvwxyz{|}~"},
      {"line separator", "a\u2028b", R"(a\u2028b)"},
      {"paragraph separator", "\u2029", R"(\u2029)"},
      {"U+2027 and U+202A stay", "\u2027\u202a", "\u2027\u202a"},
      {"two-byte", "caf\u00e9 \u00fc\u00df", "caf\u00e9 \u00fc\u00df"},
      {"three-byte", "\u20ac \u4e2d\u6587", "\u20ac \u4e2d\u6587"},
      {"four-byte", "\U0001F600", "\U0001F600"},
      {"U+0080 and U+07FF", "\u0080\u07ff", "\u0080\u07ff"},
      {"U+0800 and U+FFFF", "\u0800\uffff", "\u0800\uffff"},
      {"U+D7FF and U+E000", "\ud7ff\ue000", "\ud7ff\ue000"},
      {"U+10000 and U+10FFFF", "\U00010000\U0010FFFF", "\U00010000\U0010FFFF"},
      {"valid U+FFFD stays", "\ufffd", "\ufffd"},
      {"escapes and text mixed",
       "Write-Host \"\u00fcber\" > C:\\out.txt\r\n\tExit 1 & 2\x1b",
       R"(Write-Host \")"
       "\u00fcber"
       R"(\" \u003e C:\\out.txt\r\n\tExit 1 \u0026 2\u001b)"},
  };
  for (const TextCase& tc : cases) CheckText(tc);
}

TEST(JSONLineEscapeTest, InvalidUTF8IsReplacedByteByByte) {
  const TextCase cases[] = {
      {"byte FF",
       "a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"byte FE", "\xFE", "\uFFFD"},
      {"stray continuation", "\x80", "\uFFFD"},
      {"two stray continuations", "\xBF\x80", "\uFFFD\uFFFD"},
      {"lead byte C0 (over-long)", "\xC0\x80", "\uFFFD\uFFFD"},
      {"lead byte C1 (over-long)", "\xC1\xBF", "\uFFFD\uFFFD"},
      {"over-long three bytes", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"over-long four bytes", "\xF0\x80\x80\xAF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"over-long U+FFFF as four bytes", "\xF0\x8F\xBF\xBF",
       "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"surrogate D800", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"surrogate DFFF", "\xED\xBF\xBF", "\uFFFD\uFFFD\uFFFD"},
      {"U+110000", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte F5", "\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte F8", "\xF8\x88\x80\x80\x80",
       "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut off two-byte at end", "a\xC3", "a\uFFFD"},
      {"cut off three-byte at end", "\xE2\x82", "\uFFFD\uFFFD"},
      {"cut off four-byte at end", "\xF0\x9F\x98", "\uFFFD\uFFFD\uFFFD"},
      {"cut off by ASCII",
       "\xE2\x82"
       "A",
       "\uFFFD\uFFFD"
       "A"},
      {"cut off by a new lead", "\xE2\xC3\xA9", "\uFFFD\u00e9"},
      {"cut off line separator", "\xE2\x80<", "\uFFFD\uFFFD\\u003c"},
      {"between escapes", "<\xFF>", "\\u003c\uFFFD\\u003e"},
      {"after valid text", "\u00e9\xFF\u00e9", "\u00e9\uFFFD\u00e9"},
  };
  for (const TextCase& tc : cases) CheckText(tc);
}

// Every byte value at every position of texts of every length up to 33.
TEST(JSONLineEscapeTest, EveryByteAtEveryPosition) {
  for (int b = 0; b < 256; ++b) {
    for (std::size_t len = 1; len <= 33; ++len) {
      for (std::size_t pos = 0; pos < len; ++pos) {
        std::string in(len, 'x');
        in[pos] = static_cast<char>(b);
        ExpectReference(in, "byte " + std::to_string(b) + " at " +
                                std::to_string(pos) + " of " +
                                std::to_string(len));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Characters, escapes and broken sequences at every byte offset of text made
// of two- and three-byte characters, cutting through them too.
TEST(JSONLineEscapeTest, EveryPieceAtEveryOffsetOfNonASCIIText) {
  const std::string_view pieces[] = {"\u2028",
                                     "\u2029",
                                     "\xFF",
                                     "\x80",
                                     "\xE2\x80",
                                     "\xC3",
                                     "\xF0\x9F\x98\x80",
                                     "\xED\xA0\x80",
                                     "<",
                                     "\"",
                                     "\n",
                                     "\u20ac",
                                     "\u2014",
                                     "\u00e9",
                                     "a",
                                     "\xE2\x80\xA8\xE2\x80\xA9"};
  const std::string base =
      "\u0434\u0430\u043d\u043d\u044b\u0435 \u2014 "
      "\u0447\u0442\u0435\u043d\u0438\u0435 "
      "\u4e2d\u6587\u00e9\u00e8\u0444\u0430\u0439\u043b\u0430 "
      "\u043f\u0443\u0442\u044c";
  for (const std::string_view piece : pieces) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      for (const std::string& in :
           {base.substr(0, at) + std::string(piece) + base.substr(at),
            base.substr(0, at) + std::string(piece) + base + base}) {
        ExpectReference(in, "piece " + Hex(piece) + "at " + std::to_string(at) +
                                ": " + Hex(in));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Random texts built from pieces that matter, compared with the reference
// and read back by a JSON parser.
TEST(JSONLineEscapeTest, RandomTextMatchesReferenceAndParses) {
  std::mt19937 rng(20250314);
  for (int i = 0; i < 5000; ++i) {
    Event ev = Minimal();
    ev.Host = RandomText(rng);
    ev.Command.emplace();
    ev.Command->Line = RandomText(rng);
    const std::string line = Line(ev);
    ASSERT_EQ(line, R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":")" +
                        Reference(ev.Host) +
                        R"(","boot_ns":0,"command":{"line":")" +
                        Reference(ev.Command->Line) + "\"}}\n")
        << "host " << Hex(ev.Host) << "line " << Hex(ev.Command->Line);
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(j["host"].get<std::string>(), Reference(ev.Host, false));
    EXPECT_EQ(j["command"]["line"].get<std::string>(),
              Reference(ev.Command->Line, false));
  }
}

// A script block of the kind honeypots see, long enough for many blocks:
// PowerShell with CRLF line ends, quotes, redirections, German and Russian
// comments and one line separator.
std::string LongScript() {
  const std::string_view lines[] = {
      "# \u00dcberpr\u00fcfung der Umgebung \u2014 stage 2\r\n",
      "$ErrorActionPreference = \"SilentlyContinue\"\r\n",
      "$wc = New-Object System.Net.WebClient\r\n",
      "if ($n -lt 3 -and $m -gt 1) { Write-Host \"a<3 & b>1\" > C:\\t.txt "
      "}\r\n",
      "# \u0417\u0430\u0434\u0435\u0440\u0436\u043a\u0430 "
      "\u043f\u0435\u0440\u0435\u0434 "
      "\u0437\u0430\u043f\u0443\u0441\u043a\u043e"
      "\u043c\r\n",
      "\tStart-Sleep -Seconds (Get-Random -Minimum 60)\u2028\r\n",
  };
  std::string s;
  for (int i = 0; s.size() < 9000; ++i) s += lines[i % std::size(lines)];
  return s;
}

// Long texts, including the most growth per byte that text can have.
TEST(JSONLineEscapeTest, LongTexts) {
  std::mt19937 rng(7);
  std::string mixed;
  while (mixed.size() < (1u << 20)) mixed += RandomText(rng);
  const std::string texts[] = {
      mixed,
      LongScript(),
      std::string(100000, '\x01'),
      std::string(100000, '<'),
      [] {
        std::string s;
        for (int i = 0; i < 30000; ++i) s += "\u2028";
        return s;
      }(),
      std::string(100000, '\xFF'),
      std::string(100001, 'a'),
  };
  for (const std::string& t : texts) {
    ExpectReference(t, "text of " + std::to_string(t.size()) +
                           " bytes starting " + Hex(t.substr(0, 8)));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace sorix::sink
