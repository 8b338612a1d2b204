// The replay's handling of what POSIX hosts have and Windows has not.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent/internal/etw/sim/etl_fixtures.h"
#include "agent/internal/etw/sim/etl_replay.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

// A FIFO is never taken for a trace log: reading its first bytes would
// wait for a writer and take them from the JSON-lines reader.
TEST(IsEtlFile, FifoIsNot) {
  etl_fixtures::TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(IsEtlFile(fifo));
}

TEST(ReplayEtlFile, MissingFile) {
  etl_fixtures::TempDir dir;
  const std::string path = dir.Path("missing.etl");
  std::vector<std::string> errors;
  const EtlCounts counts = ReplayEtlFile(
      path, {}, {}, [](Record) { return true; },
      [&](base::Error e) { errors.push_back(e.message()); });
  EXPECT_EQ(counts.events, 0u);
  EXPECT_EQ(errors, std::vector<std::string>{"open " + path +
                                             ": no such file or directory"});
}

}  // namespace
}  // namespace sorix::etw
