#include "agent/internal/sink/sink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/internal/sink/jsonline/jsonline.h"
#include "agent/internal/sys/fake_disk.h"
#include "agent/internal/sys/file.h"
#include "gtest/gtest.h"

namespace sorix::sink {
namespace {

namespace fs = std::filesystem;

event::Event DnsEvent(std::string qname) {
  event::Event ev;
  ev.Kind = "network.dns";
  ev.Time = {.unixSeconds = 1741944414, .nanos = 11320800};
  ev.Host = "hp-lab-03";
  ev.Process.emplace().PID = 1880;
  ev.DNS.emplace().QName = std::move(qname);
  return ev;
}

std::string LineOf(const event::Event& ev) {
  std::string line;
  EXPECT_TRUE(AppendJSONLine(line, ev).has_value());
  return line;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sorix-sink-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(FileSinkTest, LineIsInTheFileWhenEmitReturnsAndRunsAppend) {
  const auto path = dir_ / "events.ndjson";
  const auto a = DnsEvent("first.example"), b = DnsEvent("second.example");
  {
    auto s = NewFile(path.string());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE((*s)->Emit(a).has_value());
    EXPECT_EQ(Slurp(path), LineOf(a)) << "line not handed to the OS by Emit";
    ASSERT_TRUE((*s)->Close().has_value());
  }
  auto s = NewFile(path.string());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Emit(b).has_value());
  ASSERT_TRUE((*s)->Close().has_value());
  EXPECT_EQ(Slurp(path), LineOf(a) + LineOf(b));
}

// A failed write (a full disk) can leave the file ending in part of a line.
// The next run first ends that line, so that its own first record is a line
// of its own instead of joining the cut one and spoiling both; the file is
// only ever appended to.
TEST_F(FileSinkTest, FileEndingInAPartialLineGetsItsLineFeedFirst) {
  const auto ev = DnsEvent("next.example");
  const struct {
    const char* name;
    std::string before;
    std::string after;  // what the file holds once the record is in
  } cases[] = {
      {"cut line", "{\"kind\":\"network.dns\",\"ti",
       "{\"kind\":\"network.dns\",\"ti\n" + LineOf(ev)},
      {"one byte", "x", "x\n" + LineOf(ev)},
      {"whole lines", LineOf(ev), LineOf(ev) + LineOf(ev)},
      {"empty file", "", LineOf(ev)},
      {"a lone line feed", "\n", "\n" + LineOf(ev)},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / "events.ndjson";
    std::ofstream(path, std::ios::binary) << c.before;
    auto s = NewFile(path.string());
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(Slurp(path).substr(0, c.before.size()), c.before) << c.name;
    ASSERT_TRUE((*s)->Emit(ev).has_value()) << c.name;
    ASSERT_TRUE((*s)->Close().has_value()) << c.name;
    EXPECT_EQ(Slurp(path), c.after) << c.name;
    fs::remove(path);
  }
}

TEST_F(FileSinkTest, CreatesTheFileOwnerOnly) {
  const auto path = dir_ / "new.ndjson";
  const mode_t old = ::umask(0);
  auto s = NewFile(path.string());
  ::umask(old);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileSinkTest, MissingDirectoryGivesTheOpenErrorAndCreatesNothing) {
  const auto path = dir_ / "missing" / "events.ndjson";
  auto s = NewFile(path.string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "open " + path.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FileSinkTest, LineLongerThanTheBufferIsWrittenWhole) {
  const auto path = dir_ / "long.ndjson";
  auto s = NewFile(path.string());
  ASSERT_TRUE(s.has_value());
  const auto big = DnsEvent(std::string(10000, 'a') + "<&>");
  const auto small = DnsEvent("x");
  ASSERT_TRUE((*s)->Emit(small).has_value());
  ASSERT_TRUE((*s)->Emit(big).has_value());
  ASSERT_TRUE((*s)->Emit(small).has_value());
  EXPECT_EQ(Slurp(path), LineOf(small) + LineOf(big) + LineOf(small));
}

TEST_F(FileSinkTest, UnwritableTimeLeavesNothingAndDoesNotFailTheSink) {
  const auto path = dir_ / "time.ndjson";
  auto s = NewFile(path.string());
  ASSERT_TRUE(s.has_value());
  auto bad = DnsEvent("bad");
  bad.Time.unixSeconds = 253402300800;  // year 10000
  EXPECT_FALSE((*s)->Emit(bad).has_value());
  EXPECT_EQ(Slurp(path), "");
  const auto good = DnsEvent("good");
  ASSERT_TRUE((*s)->Emit(good).has_value());
  EXPECT_EQ(Slurp(path), LineOf(good));
}

// A write that fails puts the sink into a failed state for good: every later
// Emit gives the same first error and writes nothing, and Close gives it too.
TEST(StreamSinkFailure, ClosedPipeFailsEveryLaterCallWithTheFirstError) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string path = "/dev/fd/" + std::to_string(fds[1]);
  auto s = NewFile(path);
  ::close(fds[1]);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ::close(fds[0]);  // nobody reads any more

  auto first = (*s)->Emit(DnsEvent("a"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "write " + path + ": broken pipe");
  auto second = (*s)->Emit(DnsEvent("b"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), first.error().message());
  auto closed = (*s)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), first.error().message());
}

// A full disk takes only what fits of a write and refuses the rest.
TEST(FileSinkDiskTest, FullDiskFailsTheSinkForGood) {
  const std::string path = "/data/limited.ndjson";
  const auto ok = DnsEvent("fits");
  const auto big = DnsEvent(std::string(200, 'b'));
  const std::string okLine = LineOf(ok);
  constexpr std::size_t kRoom = 10;
  sys::FakeDisk disk;
  disk.AddDir("/data");
  disk.SetSpaceLeft(okLine.size() + kRoom);
  auto s = NewFile(path, disk);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE((*s)->Emit(ok).has_value());
  auto err = (*s)->Emit(big);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "write " + path + ": " + sys::ErrorText(ENOSPC));
  disk.SetSpaceLeft(std::nullopt);
  auto again = (*s)->Emit(ok);  // room again, but the sink stays failed
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), err.error().message());
  auto closed = (*s)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), err.error().message());
  for (const auto& op : disk.Ops()) {
    EXPECT_NE(op, "close " + path)
        << "the file was closed after a failed flush";
  }
  // The first line whole; of the refused line only what the disk took
  // before it was full; nothing retried and nothing written after the
  // failure.
  EXPECT_EQ(disk.Content(path), okLine + LineOf(big).substr(0, kRoom));
}

// The next run on that file ends the cut line first, on the same disk.
TEST(FileSinkDiskTest, NextRunEndsTheLineAFullDiskCut) {
  const std::string path = "/data/events.ndjson";
  sys::FakeDisk disk;
  disk.AddDir("/data");
  disk.SetSpaceLeft(5);
  {
    auto s = NewFile(path, disk);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE((*s)->Emit(DnsEvent("cut")).has_value());
  }
  disk.SetSpaceLeft(std::nullopt);
  auto s = NewFile(path, disk);
  ASSERT_TRUE(s.has_value());
  const auto ev = DnsEvent("next");
  ASSERT_TRUE((*s)->Emit(ev).has_value());
  ASSERT_TRUE((*s)->Close().has_value());
  EXPECT_EQ(disk.Content(path),
            LineOf(DnsEvent("cut")).substr(0, 5) + "\n" + LineOf(ev));
}

TEST_F(FileSinkTest, EmitAfterCloseFails) {
  auto s = NewFile((dir_ / "closed.ndjson").string());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Close().has_value());
  EXPECT_FALSE((*s)->Emit(DnsEvent("late")).has_value());
}

TEST(StdoutSink, WritesLinesAndCloseLeavesStdoutOpen) {
  const auto ev = DnsEvent("stdout.example");
  const std::string want = LineOf(ev) + "tail";
  auto child = [&] {
    int fds[2];
    if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
      std::_Exit(10);
    }
    auto s = NewStdout();
    if (!s->Emit(ev) || !s->Close()) std::_Exit(11);
    if (::write(STDOUT_FILENO, "tail", 4) != 4) std::_Exit(12);
    char buf[512] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    if (n <= 0) std::_Exit(13);
    if (want != buf) std::_Exit(14);
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorix::sink
