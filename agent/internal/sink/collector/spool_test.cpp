// The spool directory on its own, on the in-memory disk: which file a batch
// goes to, the names, the trim, and the drain's rewrites.
#include "agent/internal/sink/collector/spool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/internal/sys/fake_disk.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/sys.h"

namespace sorix::sink {
namespace {

constexpr const char* kDir = "/spool";

// The wall clock the spools below read; each test sets it.
std::int64_t wallNow = 0;
std::int64_t FakeWall() { return wallNow; }

std::string Pid() {
  char pid[16];
  std::snprintf(pid, sizeof pid, "%06" PRIu32, sys::CurrentPID() % 1000000);
  return pid;
}

// The name of this process's spool file for `ns`.
std::string Ours(std::int64_t ns) {
  return std::to_string(ns) + "-" + Pid() + ".ndjson";
}

std::string Path(const std::string& name) { return sys::JoinPath(kDir, name); }

std::string Lines(int n, char c = 'x') {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(9, c) + "\n";
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  SpoolTest() { disk_.AddDir(kDir); }
  Spool Make(std::size_t maxFiles = 10, std::size_t maxBytes = 50) {
    return Spool(disk_, kDir, maxFiles, maxBytes, FakeWall);
  }
  sys::FakeDisk disk_;
};

// A small batch joins the newest file when this spool wrote it and both
// fit in the limit (lines of 10 bytes, a limit of 50); anything else is a
// file of its own.
TEST_F(SpoolTest, PutJoinsTheNewestOwnFileWhileItFits) {
  const struct {
    const char* name;
    std::vector<int> batches;                 // lines per batch, in order
    std::vector<std::vector<int>> wantFiles;  // batches per file, in order
  } cases[] = {
      {"two that fit", {2, 3}, {{2, 3}}},
      {"exactly the limit", {1, 4}, {{1, 4}}},
      {"one line over", {3, 3}, {{3}, {3}}},
      {"a full batch stays alone", {5, 1}, {{5}, {1}}},
      {"three small ones", {1, 1, 1}, {{1, 1, 1}}},
      {"a third that no longer fits", {2, 2, 2}, {{2, 2}, {2}}},
      {"a batch larger than the limit", {7, 1}, {{7}, {1}}},
  };
  for (const auto& c : cases) {
    sys::FakeDisk disk;
    disk.AddDir(kDir);
    Spool spool(disk, kDir, 10, 50, FakeWall);
    wallNow = 1700000000000000000;
    char fill = 'a';
    std::vector<std::string> want;
    std::size_t batch = 0;
    for (const auto& file : c.wantFiles) {
      want.emplace_back();
      for (std::size_t i = 0; i < file.size(); ++i) {
        want.back() +=
            Lines(c.batches[batch + i], static_cast<char>(fill + batch + i));
      }
      batch += file.size();
    }
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      const auto w =
          spool.Put(Lines(c.batches[i], static_cast<char>(fill + i)));
      ASSERT_TRUE(w.result) << c.name << ": " << w.result.error().message();
      ++wallNow;
    }
    std::vector<std::string> got;
    for (const auto& path : spool.Files(nullptr))
      got.push_back(*disk.Content(path));
    EXPECT_EQ(got, want) << c.name;
  }
}

// A file of an earlier run, or one this spool did not write last, is
// never joined: another process may be sending it.
TEST_F(SpoolTest, PutNeverJoinsAFileOfAnotherRun) {
  disk_.AddFile(Path("1700000000000000000-000001.ndjson"), Lines(1));
  auto spool = Make();
  wallNow = 1700000000000000005;
  ASSERT_TRUE(spool.Put(Lines(1, 'b')).result);
  EXPECT_EQ(disk_.Names(kDir),
            (std::vector<std::string>{"1700000000000000000-000001.ndjson",
                                      Ours(1700000000000000005)}));
}

// Names come from the wall clock but never sort before the newest name of
// this form in the spool: after the clock steps back, new batches still go
// out last and are trimmed last. Names of other forms do not count.
TEST_F(SpoolTest, NewNamesNeverSortBeforeTheNewest) {
  const struct {
    const char* name;
    std::vector<std::string> existing;
    std::int64_t now;
    std::string want;
  } cases[] = {
      {"empty spool", {}, 1700000000000000000, Ours(1700000000000000000)},
      {"clock ahead",
       {"1700000000000000000-000001.ndjson"},
       1700000000000000009,
       Ours(1700000000000000009)},
      {"clock stepped back a day",
       {"1700000000000000000-000001.ndjson",
        "1700086400000000000-000002.ndjson"},
       1700000000000000050,
       Ours(1700086400000000001)},
      {"same nanosecond",
       {"1700000000000000000-999999.ndjson"},
       1700000000000000000,
       Ours(1700000000000000001)},
      {"other names do not count",
       {"zeta.ndjson", "1800000000000000000-1.ndjson",
        "1800000000000000000-000001.ndjson.rejected"},
       1700000000000000000,
       Ours(1700000000000000000)},
  };
  for (const auto& c : cases) {
    sys::FakeDisk disk;
    disk.AddDir(kDir);
    for (const auto& name : c.existing) disk.AddFile(Path(name), Lines(1));
    // Room for every file, and no joining: each Put makes a new file.
    Spool spool(disk, kDir, 10, 1, FakeWall);
    wallNow = c.now;
    const auto w = spool.Put(Lines(1, 'n'));
    ASSERT_TRUE(w.result) << c.name;
    EXPECT_EQ(w.path, Path(c.want)) << c.name;
    EXPECT_EQ(disk.Content(Path(c.want)), Lines(1, 'n')) << c.name;
  }
}

TEST_F(SpoolTest, PutTrimsTheOldestBeyondTheLimit) {
  for (int i = 0; i < 4; ++i) {
    disk_.AddFile(
        Path("170000000000000000" + std::to_string(i) + "-000001.ndjson"),
        Lines(1));
  }
  disk_.AddFile(Path("1600000000000000000-000001.ndjson.rejected"), Lines(1));
  disk_.AddOther(Path("1600000000000000001-000001.ndjson"));
  auto spool = Make(3, 1);
  wallNow = 1700000000000000009;
  ASSERT_TRUE(spool.Put(Lines(1, 'n')).result);
  // Regular spool files only are counted and removed; a file set aside
  // and an entry of another kind stay.
  EXPECT_EQ(disk_.Names(kDir), (std::vector<std::string>{
                                   "1600000000000000000-000001.ndjson.rejected",
                                   "1600000000000000001-000001.ndjson",
                                   "1700000000000000002-000001.ndjson",
                                   "1700000000000000003-000001.ndjson",
                                   Ours(1700000000000000009)}));
}

// Every write goes through a temporary file that is on the disk before it
// takes the name: a join and a rewrite replace the file whole, and a
// failure leaves the file as it was and no temporary behind.
TEST_F(SpoolTest, JoinsAndRewritesReplaceTheFileWhole) {
  auto spool = Make();
  wallNow = 1700000000000000000;
  const std::string file = Path(Ours(wallNow));
  ASSERT_TRUE(spool.Put(Lines(1, 'a')).result);
  ++wallNow;
  const std::size_t before = disk_.Ops().size();
  ASSERT_TRUE(spool.Put(Lines(1, 'b')).result);
  const auto ops = disk_.Ops();
  const std::string tmp = Path("." + Ours(1700000000000000000) + ".tmp");
  const std::vector<std::string> writes(ops.begin() + static_cast<long>(before),
                                        ops.end());
  EXPECT_EQ(writes,
            (std::vector<std::string>{
                "list /spool", "read " + file, "create " + tmp,
                "write " + tmp + " 10", "write " + tmp + " 10", "sync " + tmp,
                "close " + tmp, "rename " + tmp + " " + file, "list /spool"}));
  EXPECT_EQ(disk_.Content(file), Lines(1, 'a') + Lines(1, 'b'));

  // A rewrite that cannot rename keeps the old content.
  disk_.FailRenames(EACCES);
  EXPECT_FALSE(spool.Rewrite(file, Lines(1, 'b')));
  EXPECT_FALSE(spool.Put(Lines(1, 'c')).result);
  disk_.FailRenames(std::nullopt);
  EXPECT_EQ(disk_.Content(file), Lines(1, 'a') + Lines(1, 'b'));
  EXPECT_EQ(disk_.Names(kDir),
            std::vector<std::string>{Ours(1700000000000000000)});

  ASSERT_TRUE(spool.Rewrite(file, Lines(1, 'b')));
  EXPECT_EQ(disk_.Content(file), Lines(1, 'b'));
}

TEST_F(SpoolTest, SetAsideRenamesOutOfTheListing) {
  const std::string file = Path("1700000000000000000-000001.ndjson");
  disk_.AddFile(file, Lines(1));
  auto spool = Make();
  auto aside = spool.SetAside(file);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(*aside, file + ".rejected");
  EXPECT_EQ(disk_.Content(*aside), Lines(1));
  EXPECT_TRUE(spool.Files(nullptr).empty());
}

// Temporary files of processes that are gone are removed, this process's
// ID included (none is under way at the start: a process that had this ID
// before left it); names of other forms stay.
TEST_F(SpoolTest, RemovesTheTemporariesOfEndedRuns) {
  const std::string mine = "." + Ours(1700000000000000000) + ".tmp";
  disk_.AddFile(Path(mine), "half");
  disk_.AddFile(Path(".1700000000000000000-999999.ndjson.tmp"), "half");
  disk_.AddFile(Path(".note.ndjson.tmp"), "x");
  disk_.AddFile(Path("1700000000000000000-999999.ndjson"), Lines(1));
  auto spool = Make();
  spool.RemoveStaleTemporaries();
  std::vector<std::string> want = {".note.ndjson.tmp",
                                   "1700000000000000000-999999.ndjson"};
  // A process with the ID 999999 may be running.
  if (sys::OtherProcessMayHaveID(999999, 1000000)) {
    want.insert(want.begin() + 1, ".1700000000000000000-999999.ndjson.tmp");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(disk_.Names(kDir), want);
}

TEST_F(SpoolTest, ReadGivesTheFailureOfTheDisk) {
  const std::string file = Path("1700000000000000000-000001.ndjson");
  disk_.AddFile(file, Lines(1));
  disk_.FailReads(file, EACCES);
  auto spool = Make();
  auto got = spool.Read(file);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "open " + file + ": " + sys::ErrorText(EACCES));
  disk_.FailReads(file, std::nullopt);
  got = spool.Read(file);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Lines(1));
}

}  // namespace
}  // namespace sorix::sink
