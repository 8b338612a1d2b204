/*
 * Checks the decoding of key files and the log file without touching the real disk. The decoding
 * cases call keyFileText directly with raw bytes. The log test runs a logger over a fake disk,
 * fills that disk for one entry, and then compares both the stored content and the recorded
 * writes.
 */
#include "agent/cmd/sorix/startup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agent/internal/base/log.h"
#include "agent/internal/sys/fake_disk.h"
#include "agent/internal/sys/file.h"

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
  // The s suffix keeps the NUL bytes, where a plain literal would end at the first one. "=" is the
  // byte 3D, so in little-endian order "=\xD8\0\xDE" is the pair D83D DE00, which becomes F0 9F 98
  // 80.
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

// The --log-file: appended to, one write per entry; an open error is the
// open's; a write the full disk refuses is dropped and the log goes on.
TEST(LogFileTest, AppendsEachEntryInOneWriteAndOutlivesAFullDisk) {
  sys::FakeDisk disk;
  disk.AddDir("/var/log");
  const std::string path = "/var/log/sorix.log";
  // Existing content shows that opening appends and does not truncate.
  disk.AddFile(path, "earlier run\n");

  // The directory was never added to the disk, so the open fails.
  auto missing = openLogFile("/nowhere/sorix.log", disk);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open /nowhere/sorix.log: " + sys::ErrorText(ENOENT));

  auto log = openLogFile(path, disk);
  ASSERT_TRUE(log) << log.error().message();
  base::Logger logger;
  logger.SetOutput(*log);
  logger.Print("first");
  // The next entry is longer than 10 bytes, so only its first 10 reach the file.
  disk.SetSpaceLeft(10);
  logger.Print("refused by the full disk");
  disk.SetSpaceLeft(std::nullopt);
  logger.Print("after");
  // The logger must let go of the file before Close, as logFile requires.
  logger.SetOutput(nullptr);
  ASSERT_TRUE((*log)->Close());

  const std::string got = disk.Content(path).value_or("");
  const std::string stamp = "YYYY/MM/DD HH:MM:SS ";
  // The stamp is 20 bytes and "first\n" and "after\n" are 6 each, so the total is 12 + 26 + 10 +
  // 26 = 74.
  ASSERT_EQ(got.size(), std::string("earlier run\n").size() +
                            (stamp.size() + 6) + 10 + (stamp.size() + 6));
  EXPECT_TRUE(got.starts_with("earlier run\n"));
  EXPECT_TRUE(got.ends_with(" after\n")) << got;
  std::vector<std::string> writes;
  // Other disk operations are left out. One write per entry remains, of 26, 10 and 26 bytes, so
  // the cut entry was not tried again.
  for (const auto& op : disk.Ops()) {
    if (op.starts_with("write ")) writes.push_back(op);
  }
  EXPECT_EQ(writes,
            (std::vector<std::string>{
                "write " + path + " " + std::to_string(stamp.size() + 6),
                "write " + path + " 10",
                "write " + path + " " + std::to_string(stamp.size() + 6)}));
}

}  // namespace
}  // namespace sorix::cmd
