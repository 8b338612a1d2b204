#include "agent/internal/sys/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorix::sys {
namespace {

std::string Show(const std::vector<std::wstring>& args) {
  std::string out;
  for (const std::wstring& a : args) {
    out += "[";
    for (wchar_t c : a) {
      out += c < 0x80 ? std::string(1, static_cast<char>(c))
                      : "\\u" + std::to_string(static_cast<unsigned>(c));
    }
    out += "]";
  }
  return out;
}

TEST(SplitCommandLineTest, Cases) {
  struct testCase {
    const char* name;
    std::wstring line;
    std::vector<std::wstring> want;
  };
  const std::vector<testCase> cases = {
      // The examples of the C runtime's documentation, behind a program name.
      {"quoted argument", LR"(p "abc" d e)", {L"p", L"abc", L"d", L"e"}},
      {"backslashes not before a quote are literal",
       LR"(p a\\b d"e f"g h)",
       {L"p", LR"(a\\b)", L"de fg", L"h"}},
      {"2n+1 backslashes and a quote",
       LR"(p a\\\"b c d)",
       {L"p", LR"(a\"b)", L"c", L"d"}},
      {"2n backslashes and a quote",
       LR"(p a\\\\"b c" d e)",
       {L"p", LR"(a\\b c)", L"d", L"e"}},
      {"doubled quote inside a quoted part",
       LR"(p a"b"" c d)",
       {L"p", LR"(ab" c d)"}},

      // The program name's own rule: quotes only group, no escapes.
      {"program name with blanks",
       LR"("C:\Program Files\Sorix\sorix.exe" --sink=file)",
       {LR"(C:\Program Files\Sorix\sorix.exe)", L"--sink=file"}},
      {"program name backslash before a quote",
       LR"(C:\a\"b c" d)",
       {LR"(C:\a\b c)", L"d"}},
      {"program name quote in the middle",
       LR"(C:\"x y"\p.exe)",
       {LR"(C:\x y\p.exe)"}},
      {"program name only", L"sorix.exe", {L"sorix.exe"}},
      {"empty line", L"", {L""}},
      {"leading blank: empty program name", L" a b", {L"", L"a", L"b"}},

      // Separators, empty arguments and what is left open.
      {"tabs and runs of blanks", L"p\ta \t  b\t", {L"p", L"a", L"b"}},
      {"trailing blanks add nothing", L"p a   ", {L"p", L"a"}},
      {"empty quoted arguments", LR"(p "" "")", {L"p", L"", L""}},
      {"quote left open runs to the end", LR"(p "a b)", {L"p", L"a b"}},
      {"backslashes at the end", LR"(p a\\)", {L"p", LR"(a\\)"}},
      {"backslash quote at the end",
       LR"(p --file="C:\dir x\")",
       {L"p", LR"(--file=C:\dir x")"}},
      {"four quotes", LR"(p """")", {L"p", LR"(")"}},
      {"three quotes", LR"(p """)", {L"p", LR"(")"}},
      {"quotes outside a quoted part close and reopen",
       LR"(p a""b)",
       {L"p", L"ab"}},
      {"escaped quote inside a quoted part",
       LR"(p "a\"b c")",
       {L"p", LR"(a"b c)"}},
      {"non-ASCII passes through",
       L"p \u00f6\u20ac \"x \u00e9\"",
       {L"p", L"\u00f6\u20ac", L"x \u00e9"}},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(Show(SplitCommandLine(c.line)), Show(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace sorix::sys
