// The file sink on Windows files.
#include <gtest/gtest.h>

#include <string>

#include "agent/internal/sink/jsonline/jsonline.h"
#include "agent/internal/sink/sink.h"
#include "agent/internal/sys/file.h"
#include "tests/windows_test_util.h"

namespace sorix::sink {
namespace {

using testing::TempDir;

event::Event Command(std::string script) {
  event::Event ev;
  ev.Kind = "shell.command";
  ev.Host = "hp-win-07";
  ev.Command.emplace().Line = std::move(script);
  return ev;
}

TEST(FileSinkWindowsTest, RunsAppendAndEachLineIsThereWhenEmitReturns) {
  TempDir dir;
  const std::string path = dir.Join("events.ndjson");
  // The second record's line is longer than the sink's 4096-byte buffer.
  const event::Event records[] = {Command("whoami"),
                                  Command(std::string(10000, 'x'))};
  std::string want;
  for (int run = 0; run < 2; ++run) {
    auto sink = NewFile(path);
    ASSERT_TRUE(sink) << sink.error().message();
    for (const auto& ev : records) {
      ASSERT_TRUE((*sink)->Emit(ev));
      ASSERT_TRUE(AppendJSONLine(want, ev));
      auto now = sys::ReadFile(path);
      ASSERT_TRUE(now) << now.error().message();
      EXPECT_EQ(*now, want) << "run " << run;
    }
    ASSERT_TRUE((*sink)->Close());
  }
}

TEST(FileSinkWindowsTest, MissingDirectoryGivesTheOpenError) {
  TempDir dir;
  const std::string path = dir.Join("missing\\events.ndjson");
  auto sink = NewFile(path);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().message(),
            "open " + path + ": " + sys::ErrorText(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace sorix::sink
