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

// ---- parts, 413 splits and drains in parts ---------------------------------

// A post refused with 413 is split in halves, each sent in turn, down to
// single records; what still fails is spooled from there on, and what went
// through is not sent again. The client refuses bodies of more than `limit`
// lines with 413 and any body holding record `bad` with 503.
TEST_F(SpoolDiskTest, TooLargeSplitsInHalvesDownToSingleRecords) {
  const struct {
    const char* name;
    std::size_t limit;
    int bad;                         // -1 for none
    std::vector<std::size_t> posts;  // lines per post, in order
    int spooledFrom;                 // first record spooled; 10 for none
    std::vector<std::string> log;
  } cases[] = {
      {"fits", 10, -1, {10}, 10, {"collector: closing: 10 events posted"}},
      {"halves and quarters",
       3,
       -1,
       {10, 5, 2, 3, 5, 2, 3},
       10,
       {"collector: closing: 10 events posted"}},
      {"no record fits",
       0,
       -1,
       {10, 5, 2, 1},
       0,
       {"collector: send 10 events failed (ingest returned HTTP 413); "
        "spooling"}},
      {"a half fails otherwise",
       3,
       7,
       {10, 5, 2, 3, 5, 2, 3},
       7,
       {"collector: send 3 events failed (ingest returned HTTP 503); "
        "spooling",
        "collector: closing: 7 events posted"}},
  };
  for (const auto& c : cases) {
    sys::FakeDisk disk;
    disk.AddDir(kSpool);
    ScriptedClient client;
    client.answer = [&](const std::string& body) -> base::Result<int> {
      if (LineCount(body) > c.limit) return 413;
      if (c.bad >= 0 && body.find(Lines({Dns(c.bad)})) != std::string::npos) {
        return 503;
      }
      return 202;
    };
    const std::size_t logged = log_.Lines().size();
    auto cfg = Config();
    cfg.Client = &client;
    cfg.Disk = &disk;
    cfg.BatchSize = 1000;  // only Close flushes
    auto s = Open(cfg);
    const auto evs = Dns(0, 10);
    for (const auto& ev : evs) ASSERT_TRUE(s->Emit(ev));
    ASSERT_TRUE(s->Close());

    std::vector<std::size_t> posts;
    std::string delivered;
    for (const auto& call : client.Calls()) {
      posts.push_back(LineCount(call.body));
      if (LineCount(call.body) <= c.limit &&
          (c.bad < 0 ||
           call.body.find(Lines({Dns(c.bad)})) == std::string::npos)) {
        delivered += call.body;
      }
    }
    EXPECT_EQ(posts, c.posts) << c.name;
    const std::vector<event::Event> before(evs.begin(),
                                           evs.begin() + c.spooledFrom);
    const std::vector<event::Event> after(evs.begin() + c.spooledFrom,
                                          evs.end());
    EXPECT_EQ(delivered, Lines(before)) << c.name << ": sent twice or lost";
    const auto names = disk.Names(kSpool);
    if (after.empty()) {
      EXPECT_TRUE(names.empty()) << c.name;
    } else {
      ASSERT_EQ(names.size(), 1u) << c.name;
      EXPECT_EQ(disk.Content(std::string(kSpool) + "/" + names[0]),
                Lines(after))
          << c.name;
    }
    const auto lines = log_.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + logged, lines.end()),
              c.log)
        << c.name;
  }
}

// A spool file of more than kMaxBody bytes (from an earlier version) is
// drained in parts; when a later part fails, the file keeps only the lines
// not yet taken, and the next drain sends those.
TEST_F(SpoolDiskTest, OversizedSpoolFileIsDrainedInParts) {
  std::string content;
  for (int i = 0; content.size() < 2 * kMaxBody + kMaxBody / 2; ++i) {
    content += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" +
               std::string(990, 'p') + "\"}\n";
  }
  const std::string file =
      std::string(kSpool) + "/1700000000000000000-000001.ndjson";
  disk_.AddDir(kSpool);
  disk_.AddFile(file, content);
  client_.posts = {base::Result<int>(202), base::Result<int>(503)};
  ASSERT_TRUE(Open(Config())->Close());  // a drain of its own
  auto calls = client_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string first = calls[0].body;
  EXPECT_LE(first.size(), kMaxBody);
  EXPECT_GT(first.size(), kMaxBody - 1100) << "the part was not filled";
  ASSERT_TRUE(content.starts_with(first));
  // The failed second part: the next lines, within the limit too.
  EXPECT_LE(calls[1].body.size(), kMaxBody);
  EXPECT_TRUE(content.substr(first.size()).starts_with(calls[1].body));
  EXPECT_EQ(disk_.Content(file), content.substr(first.size()))
      << "the file does not hold exactly the lines not yet taken";
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "collector: spool: send " + file +
                " failed (ingest returned HTTP 503); kept for a later drain"});

  client_.posts.clear();  // every post taken
  ASSERT_TRUE(Open(Config())->Close());
  calls = client_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  std::string sent = first;
  for (std::size_t i = 2; i < calls.size(); ++i) {
    EXPECT_LE(calls[i].body.size(), kMaxBody) << "post " << i;
    sent += calls[i].body;
  }
  EXPECT_EQ(sent, content);
  EXPECT_TRUE(disk_.Names(kSpool).empty());
}

// A file the agent cannot read (no right to; a scanner holding it) stays,
// is skipped with one line, and the next drain sends it; the files behind
// it go out meanwhile.
TEST_F(SpoolDiskTest, UnreadableSpoolFileStaysForTheNextDrain) {
  const std::string a =
      std::string(kSpool) + "/1700000000000000001-000001.ndjson";
  const std::string b =
      std::string(kSpool) + "/1700000000000000002-000001.ndjson";
  disk_.AddDir(kSpool);
  disk_.AddFile(a, Lines({Dns(1)}));
  disk_.AddFile(b, Lines({Dns(2)}));
  disk_.FailReads(a, EACCES);
  client_.posts.clear();
  ASSERT_TRUE(Open(Config())->Close());
  auto calls = client_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, Lines({Dns(2)}));
  EXPECT_EQ(disk_.Content(a), Lines({Dns(1)}));
  EXPECT_FALSE(disk_.Exists(b));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "collector: spool: read failed, kept for the "
                              "next drain (open " +
                              a + ": " + sys::ErrorText(EACCES) + ")"});

  disk_.FailReads(a, std::nullopt);
  ASSERT_TRUE(Open(Config())->Close());
  calls = client_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body, Lines({Dns(1)}));
  EXPECT_TRUE(disk_.Names(kSpool).empty());
}

// A spool file refused for good (a 4xx but 408 and 429; 413 for a single
// record) while the collector takes other posts is renamed aside, named in
// the log, so that the files behind it go out. Any other failure, or a
// refusal when nothing shows that the collector takes posts (a wrong key
// refuses everything), keeps the file first in line and stops the drain.
TEST_F(SpoolDiskTest, FileRefusedForGoodIsSetAside) {
  const struct {
    const char* name;
    int status;
    bool healthy;  // a new batch went through just before the drain
    bool setAside;
  } cases[] = {
      {"400", 400, true, true},
      {"401 after a post went through", 401, true, true},
      {"403", 403, true, true},
      {"422", 422, true, true},
      {"413 for one record", 413, true, true},
      {"408", 408, true, false},
      {"429", 429, true, false},
      {"500", 500, true, false},
      {"401 with nothing else taken", 401, false, false},
  };
  for (const auto& c : cases) {
    sys::FakeDisk disk;
    disk.AddDir(kSpool);
    const std::string a =
        std::string(kSpool) + "/1700000000000000001-000001.ndjson";
    const std::string b =
        std::string(kSpool) + "/1700000000000000002-000001.ndjson";
    disk.AddFile(a, Lines({Dns(1)}));
    disk.AddFile(b, Lines({Dns(2)}));
    ScriptedClient client;
    client.answer = [&](const std::string& body) -> base::Result<int> {
      return body == Lines({Dns(1)}) ? c.status : 202;
    };
    const std::size_t logged = log_.Lines().size();
    auto cfg = Config();
    cfg.Client = &client;
    cfg.Disk = &disk;
    auto s = Open(cfg);
    if (c.healthy) {
      ASSERT_TRUE(s->Emit(Dns(5)));
    }
    ASSERT_TRUE(s->Close());
    const auto lines = log_.Lines();
    std::vector<std::string> got(lines.begin() + logged, lines.end());
    if (c.healthy) {
      ASSERT_FALSE(got.empty()) << c.name;
      EXPECT_EQ(got[0], "collector: closing: 1 events posted") << c.name;
      got.erase(got.begin());
    }
    const std::string why =
        "(ingest returned HTTP " + std::to_string(c.status) + ")";
    if (c.setAside) {
      EXPECT_EQ(disk.Content(a + ".rejected"), Lines({Dns(1)})) << c.name;
      EXPECT_FALSE(disk.Exists(a)) << c.name;
      EXPECT_FALSE(disk.Exists(b)) << c.name << ": the file behind waited";
      EXPECT_EQ(
          got,
          std::vector<std::string>{"collector: spool: " + a + " refused " +
                                   why + "; set aside as " + a + ".rejected"})
          << c.name;
    } else {
      EXPECT_EQ(disk.Content(a), Lines({Dns(1)})) << c.name;
      EXPECT_EQ(disk.Content(b), Lines({Dns(2)})) << c.name;
      EXPECT_EQ(got, std::vector<std::string>{"collector: spool: send " + a +
                                              " failed " + why +
                                              "; kept for a later drain"})
          << c.name;
    }
  }
}

}  // namespace
}  // namespace sorix::sink::collectortest
