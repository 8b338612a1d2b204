/*
 * Checks Quote against a table of inputs and the exact text expected, from plain names and control
 * bytes to malformed UTF-8 and characters that do not print.
 */
#include "agent/internal/base/strings.h"

#include "gtest/gtest.h"

namespace sorix::base {
namespace {

TEST(Quote, EscapesLikeMessagesShowValues) {
  struct Case {
    const char* name;
    // A std::string rather than a const char*, so that the NUL case, built with an explicit length
    // of 3, keeps the byte after its zero.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "hp-01", R"("hp-01")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control and DEL", std::string("\x01\x1b\x7f", 3),
       R"("\x01\x1b\x7f")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"printable non-ASCII stays", "h\xc3\xa9t\xc3\xa9 \xe6\x97\xa5",
       "\"h\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\""},
      {"emoji stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"invalid bytes", "a\xff\xc3", R"("a\xff\xc3")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch; the name tells which row failed.
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sorix::base
