// The collector sink's spool directory: its files, their order, the trim
// and the drain, on real files and on a disk that fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "agent/internal/base/log_capture.h"
#include "agent/internal/sink/collector/collector.h"
#include "agent/internal/sink/collector/collector_fixture.h"
#include "agent/internal/sys/fake_disk.h"
#include "agent/internal/sys/file.h"

namespace sorix::sink::collectortest {
namespace {

// ---- the spool -------------------------------------------------------------

TEST_F(CollectorTest, SpoolFileNamePermissionAndContent) {
  server_.SetHandler([](const Request&) { return Status(500); });
  const auto before = std::chrono::system_clock::now();
  auto s = Open(Config());
  Emit(*s, Dns(0, 4));
  ASSERT_TRUE(s->Close());
  const auto after = std::chrono::system_clock::now();

  const auto names = SpoolNames();
  ASSERT_EQ(names.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(names[0], m, std::regex(R"((\d{19})-(\d{6})\.ndjson)")))
      << names[0];
  const auto ns = std::chrono::nanoseconds(std::stoll(m[1]));
  EXPECT_GE(ns, before.time_since_epoch());
  EXPECT_LE(ns, after.time_since_epoch());
  EXPECT_EQ(std::stoul(m[2]), static_cast<unsigned long>(::getpid()) % 1000000);

  struct stat st {};
  ASSERT_EQ(::stat((spool_ / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(spool_ / names[0]), Lines(Dns(0, 4)));
}

// Three files from an earlier run; the collector takes the first and fails
// the second. A later run sends the rest.
TEST_F(CollectorTest, DrainStopsAtTheFirstFailedSend) {
  fs::create_directories(spool_);
  const std::string names[] = {"1700000000000000001-999999.ndjson",
                               "1700000000000000002-000001.ndjson",
                               "1700000000000000002-000002.ndjson"};
  for (int i = 0; i < 3; ++i) Put(spool_ / names[i], Lines({Dns(i)}));

  server_.SetHandler([&](const Request&) {
    return Status(server_.RequestCount() == 2 ? 500 : 202);
  });
  ASSERT_TRUE(Open(Config())->Close());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Gunzip(reqs[0].body), Lines({Dns(0)}));
  EXPECT_EQ(Gunzip(reqs[1].body), Lines({Dns(1)}));
  EXPECT_EQ(SpoolNames(), (std::vector<std::string>{names[1], names[2]}));
  // The failed drain says so, once.
  const std::vector<std::string> failed = {
      "collector: spool: send " + (spool_ / names[1]).string() +
      " failed (ingest returned HTTP 500); kept for a later drain"};
  EXPECT_EQ(log_.Lines(), failed);

  server_.SetHandler([](const Request&) { return Status(202); });
  ASSERT_TRUE(Open(Config())->Close());
  reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(Gunzip(reqs[2].body), Lines({Dns(1)}));
  EXPECT_EQ(Gunzip(reqs[3].body), Lines({Dns(2)}));
  EXPECT_TRUE(SpoolNames().empty());
  EXPECT_EQ(log_.Lines(), failed) << "a drain that went through logged";
}

TEST_F(CollectorTest, DrainTakesSpoolFilesInByteOrder) {
  fs::create_directories(spool_);
  Put(spool_ / "1700000000000000002-000001.ndjson", Lines({Dns(2)}));
  Put(spool_ / "1700000000000000001-000002.ndjson", Lines({Dns(1)}));
  Put(spool_ / "1700000000000000003-000001.ndjson", "");  // an empty batch
  Put(spool_ / "zeta.ndjson", Lines({Dns(4)}));
  Put(spool_ / "UPPER.NDJSON", "not a spool file");
  Put(spool_ / ".1700000000000000000-000001.ndjson.tmp", "half a batch");
  fs::create_directory(spool_ / "dir.ndjson");
  // Not a file of ours: neither followed nor deleted, and named in the log.
  fs::create_symlink(dir_ / "gone",
                     spool_ / "1700000000000000000-000009.ndjson");

  ASSERT_TRUE(Open(Config())->Close());
  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(Gunzip(reqs[0].body), Lines({Dns(1)}));
  EXPECT_EQ(Gunzip(reqs[1].body), Lines({Dns(2)}));
  EXPECT_EQ(Gunzip(reqs[2].body), "");
  EXPECT_EQ(reqs[2].Header("Content-Length"), "20");
  EXPECT_EQ(Gunzip(reqs[3].body), Lines({Dns(4)}));
  EXPECT_EQ(SpoolNames(),
            (std::vector<std::string>{".1700000000000000000-000001.ndjson.tmp",
                                      "1700000000000000000-000009.ndjson",
                                      "UPPER.NDJSON", "dir.ndjson/"}));
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "collector: spool: skipping 1 entries that are not regular "
                "files, the first " +
                (spool_ / "1700000000000000000-000009.ndjson").string()});
}

// The drain and the trim take regular files only. A FIFO named like a spool
// file would hold the drain for ever, and a link would upload whatever it
// points at with the sensor's key: both are skipped, left in place, and
// named once per drain.
TEST_F(CollectorTest, DrainAndTrimTakeRegularFilesOnly) {
  fs::create_directories(spool_);
  Put(dir_ / "secret.txt", "{\"not\":\"a batch of ours\"}\n");
  fs::create_symlink(dir_ / "secret.txt",
                     spool_ / "1700000000000000001-000001.ndjson");
  ASSERT_EQ(
      ::mkfifo((spool_ / "1700000000000000002-000001.ndjson").c_str(), 0600),
      0);
  Put(spool_ / "1700000000000000003-000001.ndjson", Lines({Dns(3)}));

  // Two drains: a Close with nothing buffered, twice over.
  ASSERT_TRUE(Open(Config())->Close());
  Put(spool_ / "1700000000000000004-000001.ndjson", Lines({Dns(4)}));
  ASSERT_TRUE(Open(Config())->Close());

  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Gunzip(reqs[0].body), Lines({Dns(3)}));
  EXPECT_EQ(Gunzip(reqs[1].body), Lines({Dns(4)}));
  const std::string skipped =
      "collector: spool: skipping 2 entries that are not regular files, the "
      "first " +
      (spool_ / "1700000000000000001-000001.ndjson").string();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{skipped, skipped}));
  EXPECT_EQ(SpoolNames(),
            (std::vector<std::string>{"1700000000000000001-000001.ndjson",
                                      "1700000000000000002-000001.ndjson"}));

  // A trim counts regular files only: with room for one, the batches stay
  // beside the two entries that are not ours, the second joined to the
  // first's file.
  server_.SetHandler([](const Request&) { return Status(503); });
  auto cfg = Config();
  cfg.MaxSpool = 1;
  cfg.BatchSize = 1;
  auto s = Open(cfg);
  for (int i = 0; i < 2; ++i) {
    Emit(*s, {Dns(10 + i)});
    ASSERT_TRUE(server_.WaitForRequests(3 + static_cast<std::size_t>(i), 5s));
  }
  ASSERT_TRUE(s->Close());
  const auto names = SpoolNames();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "1700000000000000001-000001.ndjson");
  EXPECT_EQ(names[1], "1700000000000000002-000001.ndjson");
  EXPECT_EQ(Slurp(spool_ / names[2]), Lines({Dns(10), Dns(11)}));
  EXPECT_TRUE(fs::exists(dir_ / "secret.txt"));
}

// Batches of more than half the body limit, so that none joins another's
// file.
TEST_F(CollectorTest, SpoolKeepsTheNewestMaxSpoolFiles) {
  std::vector<event::Event> evs = Dns(0, 5);
  for (auto& ev : evs) ev.DNS->QName.append(kMaxBody / 2 + 1, 'q');
  server_.SetHandler([](const Request&) { return Status(500); });
  auto cfg = Config();
  cfg.BatchSize = 1;
  cfg.MaxSpool = 3;
  auto s = Open(cfg);
  for (int i = 0; i < 5; ++i) {
    Emit(*s, {evs[static_cast<std::size_t>(i)]});
    ASSERT_TRUE(server_.WaitForRequests(static_cast<std::size_t>(i) + 1, 5s));
  }
  ASSERT_TRUE(s->Close());
  const auto names = SpoolNames();
  ASSERT_EQ(names.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Slurp(spool_ / names[i]), Lines({evs[i + 2]})) << "file " << i;
  }
  // Five failed sends, and the final drain, refused as well.
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i],
              "collector: send 1 events failed (ingest returned HTTP 500); "
              "spooling");
  }
  EXPECT_EQ(lines[5], "collector: spool: send " + (spool_ / names[0]).string() +
                          " failed (ingest returned HTTP 500); kept for a "
                          "later drain");
}

// However the spool directory is written, its files are trimmed and drained
// through paths that name them.
TEST_F(CollectorTest, SpoolDirWrittenAnyWayTrimsAndDrains) {
  const std::string base = spool_.string();
  const std::string forms[] = {base, base + "/", "/" + base + "//",
                               base + "/./", base + "/../spool"};
  for (const auto& form : forms) {
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    Put(spool_ / "1700000000000000001-000001.ndjson", Lines({Dns(1)}));
    Put(spool_ / "1700000000000000002-000001.ndjson", Lines({Dns(2)}));
    server_.SetHandler([](const Request&) { return Status(503); });
    auto cfg = Config();
    cfg.SpoolDir = form;
    cfg.MaxSpool = 2;
    auto s = Open(cfg);
    Emit(*s, {Dns(3)});
    ASSERT_TRUE(s->Close()) << form;
    const auto left = SpoolNames();
    ASSERT_EQ(left.size(), 2u) << form;
    EXPECT_EQ(left[0], "1700000000000000002-000001.ndjson") << form;

    const std::size_t before = server_.RequestCount();
    server_.SetHandler([](const Request&) { return Status(202); });
    ASSERT_TRUE(Open(cfg)->Close()) << form;
    const auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 2) << form;
    EXPECT_EQ(Gunzip(reqs[before].body), Lines({Dns(2)})) << form;
    EXPECT_EQ(Gunzip(reqs[before + 1].body), Lines({Dns(3)})) << form;
    EXPECT_TRUE(SpoolNames().empty()) << form;
  }
}

// More files than the default limit of 1024, put there from outside: the next
// write trims them down to the newest 1024.
TEST_F(CollectorTest, DefaultMaxSpoolIs1024) {
  fs::create_directories(spool_);
  for (int i = 0; i < 1025; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "1600000000%09d-000001.ndjson", i);
    Put(spool_ / name, "");
  }
  server_.SetHandler([](const Request&) { return Status(503); });
  auto s = Open(Config());
  Emit(*s, {Dns(0)});
  ASSERT_TRUE(s->Close());
  const auto names = SpoolNames();
  ASSERT_EQ(names.size(), 1024u);
  EXPECT_EQ(names[0], "1600000000000000002-000001.ndjson");
  EXPECT_EQ(Slurp(spool_ / names.back()), Lines({Dns(0)}));
}

TEST_F(CollectorTest, SpoolingDisabledDropsTheBatch) {
  server_.SetHandler([](const Request&) { return Status(503); });
  auto cfg = Config();
  cfg.SpoolDir = "";
  auto s = Open(cfg);
  Emit(*s, Dns(0, 2));
  ASSERT_TRUE(s->Close());
  const std::string body = Lines(Dns(0, 2));
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "collector: send 2 events failed (ingest returned HTTP 503); "
                "spooling",
                "collector: spooling disabled, dropping batch (" +
                    std::to_string(body.size()) + " bytes)"}));
  EXPECT_FALSE(fs::exists(spool_));
}

TEST_F(CollectorTest, SpoolDirGoneDropsTheBatch) {
  server_.SetHandler([](const Request&) { return Status(500); });
  auto s = Open(Config());
  fs::remove_all(spool_);
  Emit(*s, {Dns(0)});
  ASSERT_TRUE(s->Close());
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          "collector: write spool " + spool_.string() +
          R"(/\d{19}-\d{6}\.ndjson: open .*: no such file or directory)")))
      << lines[1];
  EXPECT_FALSE(fs::exists(spool_)) << "the spool dir was made again";
}

// ---- the spool on a disk that fails ----------------------------------------

// A fixture with an in-memory disk and a client that refuses every post, so
// that every batch goes to the spool.
class SpoolDiskTest : public ::testing::Test {
 protected:
  static constexpr const char* kSpool = "/var/spool/sorix";

  SpoolDiskTest() {
    for (int i = 0; i < 16; ++i)
      client_.posts.push_back(base::Result<int>(503));
  }

  CollectorConfig Config() {
    CollectorConfig cfg;
    cfg.URL = "https://collector.invalid";
    cfg.Key = "k";
    cfg.SpoolDir = kSpool;
    cfg.FlushEvery = 1h;
    cfg.Client = &client_;
    cfg.Disk = &disk_;
    return cfg;
  }
  std::unique_ptr<Sink> Open(CollectorConfig cfg) {
    auto s = NewCollector(std::move(cfg));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // Spools one batch of `evs` in a run of its own.
  void SpoolRun(const std::vector<event::Event>& evs) {
    auto s = Open(Config());
    for (const auto& ev : evs) ASSERT_TRUE(s->Emit(ev));
    ASSERT_TRUE(s->Close());
  }

  sys::FakeDisk disk_;
  ScriptedClient client_;
  base::LogCapture log_;
};

const std::string kSpoolLine =
    R"(collector: write spool /var/spool/sorix/\d{19}-\d{6}\.ndjson: )";

// A write that fails half way (a full disk) must leave no file behind that
// a later drain would send cut short, and costs that batch only.
TEST_F(SpoolDiskTest, FullDiskLeavesNoPartialFile) {
  disk_.AddDir(kSpool);
  disk_.SetSpaceLeft(100);
  SpoolRun(Dns(0, 10));
  EXPECT_EQ(disk_.Names(kSpool), std::vector<std::string>{})
      << "left behind: " << disk_.Names(kSpool)[0];
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "collector: send 10 events failed (ingest returned HTTP 503); "
            "spooling");
  EXPECT_TRUE(std::regex_match(lines[1],
                               std::regex(kSpoolLine +
                                          R"(write /var/spool/sorix/\.\d{19}-)"
                                          R"(\d{6}\.ndjson\.tmp: )" +
                                          sys::ErrorText(ENOSPC))))
      << lines[1];

  // Room again: the next batch is spooled whole.
  disk_.SetSpaceLeft(std::nullopt);
  SpoolRun(Dns(10, 12));
  const auto names = disk_.Names(kSpool);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(disk_.Content(std::string(kSpool) + "/" + names[0]),
            Lines(Dns(10, 12)));
}

// A batch is written under a temporary name, flushed to the disk and closed
// before it gets its own name, so that a spool file is never seen cut
// short, not even after a power cut; a rename that fails loses that batch,
// says so, and leaves neither name behind.
TEST_F(SpoolDiskTest, FileGetsItsNameOnlyOnceOnTheDisk) {
  disk_.AddDir(kSpool);
  SpoolRun({Dns(0)});
  const auto names = disk_.Names(kSpool);
  ASSERT_EQ(names.size(), 1u);
  const std::string path = std::string(kSpool) + "/" + names[0];
  const std::string tmp = std::string(kSpool) + "/." + names[0] + ".tmp";
  std::vector<std::string> writing;
  for (const auto& op : disk_.Ops()) {
    if (op.find(tmp) != std::string::npos) writing.push_back(op);
  }
  EXPECT_EQ(writing,
            (std::vector<std::string>{
                "create " + tmp,
                "write " + tmp + " " + std::to_string(Lines({Dns(0)}).size()),
                "sync " + tmp, "close " + tmp, "rename " + tmp + " " + path}));

  const struct {
    const char* name;
    bool failSync;
    std::string error;  // after "collector: write spool PATH: "
  } cases[] = {
      {"rename fails", false,
       R"(rename /var/spool/sorix/\.\d{19}-\d{6}\.ndjson\.tmp: )" +
           sys::ErrorText(EACCES)},
      {"flush to the disk fails", true,
       R"(sync /var/spool/sorix/\.\d{19}-\d{6}\.ndjson\.tmp: )" +
           sys::ErrorText(EIO)},
  };
  for (const auto& c : cases) {
    const std::size_t logged = log_.Lines().size();
    if (c.failSync) {
      disk_.FailSyncs(EIO);
    } else {
      disk_.FailRenames(EACCES);
    }
    SpoolRun({Dns(1)});
    disk_.FailSyncs(std::nullopt);
    disk_.FailRenames(std::nullopt);
    EXPECT_EQ(disk_.Names(kSpool), names) << c.name;
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), logged + 2) << c.name;
    EXPECT_TRUE(
        std::regex_match(lines.back(), std::regex(kSpoolLine + c.error)))
        << c.name << ": " << lines.back();
  }
}

// Entries that are not regular files (a FIFO, a link) are never read, sent,
// trimmed or removed, wherever they sort; a drain names them once. Here the
// trim after a new spool file, with room for one, removes the one older
// regular file and nothing else.
TEST_F(SpoolDiskTest, EntriesThatAreNoFilesAreLeftAlone) {
  const std::string dir = kSpool;
  const std::string first = dir + "/1700000000000000001-000001.ndjson";
  const std::string older = dir + "/1700000000000000002-000001.ndjson";
  const std::string last = dir + "/1700000000000000003-000001.ndjson";
  disk_.AddDir(dir);
  disk_.AddOther(first);
  disk_.AddFile(older, Lines({Dns(2)}));
  disk_.AddOther(last);
  auto cfg = Config();
  cfg.MaxSpool = 1;
  cfg.BatchSize = 1;
  auto s = Open(cfg);
  ASSERT_TRUE(s->Emit(Dns(5)));  // refused, spooled, trimmed
  ASSERT_TRUE(client_.WaitForCalls(1));
  ASSERT_TRUE(s->Close());  // the final drain is refused

  const auto calls = client_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, Lines({Dns(5)}));
  EXPECT_EQ(calls[1].body, Lines({Dns(5)})) << "the drain sent another entry";
  const auto names = disk_.Names(dir);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(dir + "/" + names[0], first);
  EXPECT_EQ(dir + "/" + names[1], last);
  EXPECT_EQ(disk_.Content(dir + "/" + names[2]), Lines({Dns(5)}));
  std::vector<std::string> touched;
  for (const auto& op : disk_.Ops()) {
    if (op.find("-000001.ndjson") != std::string::npos) touched.push_back(op);
  }
  EXPECT_EQ(touched, std::vector<std::string>{"remove " + older});
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "collector: send 1 events failed (ingest returned HTTP 503); "
                "spooling",
                "collector: spool: send " + dir + "/" + names[2] +
                    " failed (ingest returned HTTP 503); kept for a later "
                    "drain",
                "collector: spool: skipping 2 entries that are not regular "
                "files, the first " +
                    first}));
}

}  // namespace
}  // namespace sorix::sink::collectortest
