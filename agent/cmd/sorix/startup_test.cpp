#include "agent/cmd/sorix/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorix::cmd {
namespace {

using namespace std::string_literals;

// What Windows tools write for a key: Windows PowerShell 5.1's ">" writes
// UTF-16LE with a byte-order mark and CRLF, older Notepad a UTF-8 mark.
TEST(KeyFileTextTest, Cases) {
  struct testCase {
    std::string name;
    std::string content;
    std::string want;  // the text, or the error text
    bool ok;
  };
  const std::string notUTF16 = "key file is not valid UTF-16";
  const std::vector<testCase> cases = {
      {"UTF-16LE with mark and CRLF", "\xFF\xFEk\0e\0y\0\r\0\n\0"s, "key\r\n",
       true},
      {"UTF-16BE with mark", "\xFE\xFF\0k\0e\0y"s, "key", true},
      {"UTF-16LE beyond ASCII", "\xFF\xFE\xE9\0\xAC\x20=\xD8\0\xDE"s,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"UTF-16BE beyond ASCII", "\xFE\xFF\0\xE9 \xAC\xD8=\xDE\0"s,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"UTF-16 mark only", "\xFF\xFE", "", true},
      {"UTF-16 NUL stays", "\xFF\xFEk\0\0\0"s, "k\0"s, true},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFkey\r\n", "key\r\n", true},
      {"UTF-8 mark dropped once", "\xEF\xBB\xBF\xEF\xBB\xBFkey",
       "\xEF\xBB\xBFkey", true},
      {"no mark", "  key\n", "  key\n", true},
      {"no mark, UTF-16 bytes stay", "k\0e\0y\0"s, "k\0e\0y\0"s, true},
      {"mark not at the start", "k\xFF\xFE", "k\xFF\xFE", true},
      {"empty", "", "", true},
      {"UTF-16LE odd byte count", "\xFF\xFEk\0e"s, notUTF16, false},
      {"UTF-16BE odd byte count", "\xFE\xFF\0"s, notUTF16, false},
      {"UTF-16LE lone high surrogate", "\xFF\xFEk\0=\xD8"s, notUTF16, false},
      {"UTF-16LE high surrogate then a letter", "\xFF\xFE=\xD8k\0"s, notUTF16,
       false},
      {"UTF-16LE lone low surrogate", "\xFF\xFE\0\xDEk\0"s, notUTF16, false},
      {"UTF-16BE swapped pair", "\xFE\xFF\xDE\0\xD8="s, notUTF16, false},
  };
  for (const testCase& c : cases) {
    const base::Result<std::string> got = keyFileText(c.content);
    ASSERT_EQ(got.has_value(), c.ok)
        << c.name << ": " << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sorix::cmd
