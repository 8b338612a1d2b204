// Fault injection for the collector sink and its spool, end to end: the
// built binary against a loopback ingest that refuses, fails, hangs or
// flaps, killed at random moments, and with a file size limit standing in
// for a full disk. Every record carries its own number, so the tests can
// count what arrived, what arrived twice, what waits in the spool and what
// was lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/child.h"
#include "tests/fault_ingest.h"
#include "tests/fault_util.h"

namespace sorix::e2e {
namespace {

namespace fs = std::filesystem;
using testing::FaultIngest;
using testing::Reply;

// Whether `dir` holds an entry whose name is not in `known`.
bool hasNewEntry(const std::string& dir, const std::set<std::string>& known) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!known.contains(e.path().filename().string())) return true;
  }
  return false;
}

// What the log tells of failed sends: each "send N events failed ...;
// spooling" line, and whether the spool write that follows failed too.
struct spoolOutcome {
  long sent = 0;              // records handed to failed sends
  long unwritten = 0;         // spool writes that failed
  long unwrittenRecords = 0;  // records of those batches
};

spoolOutcome failedWrites(const std::string& log) {
  spoolOutcome o;
  long pending = 0;  // records of the last failed send
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    if (const auto at = line.find("collector: send ");
        at != std::string::npos &&
        line.find("; spooling") != std::string::npos) {
      pending = std::strtol(line.c_str() + at + 16, nullptr, 10);
      o.sent += pending;
    } else if (line.find("collector: write spool ") != std::string::npos) {
      ++o.unwritten;
      o.unwrittenRecords += pending;
      pending = 0;
    }
  }
  return o;
}

struct scenario {
  std::string name;
  FaultIngest::Script script;
  int chunks;                       // trace written in this many chunks...
  int chunkSize;                    // ...of this many records...
  std::chrono::milliseconds pause;  // ...with this pause after each
  bool downAtStart = false;  // the ingest refuses connections from the start
  bool spoolOff = false;     // no --spool-dir: failed batches are dropped
  std::chrono::milliseconds flapEvery{0};  // > 0: toggled up and down
  std::string logged;                      // a text the run's log must hold
  // Every post fails: the failed sends the log names hold every record
  // (in one send, or in two when a tick fell while the records came).
  bool everySendFails = false;
};

Reply status(int code) {
  Reply r;
  r.status = code;
  return r;
}

TEST(FaultCollectorTest, EveryRecordIsDeliveredOrSpooled) {
  using namespace std::chrono_literals;
  const std::vector<scenario> scenarios = {
      {.name = "down from the start",
       .script = [](std::size_t) { return Reply{}; },
       .chunks = 4,
       .chunkSize = 500,
       .pause = 100ms,
       .downAtStart = true,
       .logged = "events failed (post: "},
      {.name = "500 on every 3rd request",
       .script = [](std::size_t n) { return status(n % 3 == 0 ? 500 : 202); },
       .chunks = 12,
       .chunkSize = 500,
       .pause = 100ms,
       .logged = "events failed (ingest returned HTTP 500); spooling"},
      {.name = "hanging (one upload timeout)",
       .script =
           [](std::size_t) {
             Reply r;
             r.hang = true;
             return r;
           },
       .chunks = 1,
       .chunkSize = 300,
       .pause = 0ms,
       .logged = "events failed (post: ",
       .everySendFails = true},
      {.name = "flapping up and down",
       .script = [](std::size_t) { return Reply{}; },
       .chunks = 30,
       .chunkSize = 500,
       .pause = 100ms,
       .flapEvery = 230ms,
       .logged = "events failed (post: "},
      {.name = "401 on every request",
       .script = [](std::size_t) { return status(401); },
       .chunks = 3,
       .chunkSize = 500,
       .pause = 100ms,
       .logged = "events failed (ingest returned HTTP 401); spooling"},
      {.name = "500 on every 2nd request, spool off",
       .script = [](std::size_t n) { return status(n % 2 == 0 ? 500 : 202); },
       .chunks = 6,
       .chunkSize = 500,
       .pause = 100ms,
       .spoolOff = true,
       .logged = "collector: spooling disabled, dropping batch ("},
  };

  for (const scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    tempDir dir;
    const std::string spool = sc.spoolOff ? "" : dir.path("spool");
    const std::string log = dir.path("sorix.log");
    FaultIngest server;
    ASSERT_TRUE(server.Start());
    server.SetScript(sc.script);
    if (sc.downAtStart) server.SetUp(false);

    traceFifo fifo(dir.path("trace.fifo"));
    ASSERT_TRUE(fifo.ok());
    child agent({.args = collectorArgs(server.BaseURL(), spool, log),
                 .env = collectorEnv(fifo.path())});
    ASSERT_TRUE(fifo.Open()) << "the binary never opened its trace";

    std::atomic<bool> writing{true};
    std::thread flapper;
    if (sc.flapEvery > 0ms) {
      flapper = std::thread([&] {
        bool up = true;
        while (writing) {
          std::this_thread::sleep_for(sc.flapEvery);
          up = !up;
          server.SetUp(up);
        }
      });
    }
    const long sent = static_cast<long>(sc.chunks) * sc.chunkSize;
    for (int c = 0; c < sc.chunks; ++c) {
      ASSERT_TRUE(fifo.Write(numberedTrace(static_cast<long>(c) * sc.chunkSize,
                                           (c + 1L) * sc.chunkSize)));
      std::this_thread::sleep_for(sc.pause);
    }
    writing = false;
    if (flapper.joinable()) flapper.join();
    fifo.Close();
    const exitStatus st = agent.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << describe(st) << "\n"
                                           << readFile(log).value_or("");
    const std::string logged = readFile(log).value_or("");
    EXPECT_NE(logged.find(sc.logged), std::string::npos) << logged;
    if (sc.everySendFails) {
      EXPECT_EQ(failedWrites(logged).sent,
                static_cast<long>(sc.chunks) * sc.chunkSize)
          << logged;
    }

    // After the faulty run: each record was accepted or waits in the spool,
    // and every spool file is whole.
    std::vector<std::string> problems;
    const spoolScan afterRun = scanSpool(spool);
    const tally run = count(0, sent, server.Requests(), afterRun, problems);
    problems.insert(problems.end(), afterRun.problems.begin(),
                    afterRun.problems.end());
    EXPECT_TRUE(afterRun.tmpFiles.empty()) << afterRun.tmpFiles[0];
    report(sc.name + " (run)", run,
           " requests=" + std::to_string(server.Requests().size()) +
               " failed_flushes=" +
               std::to_string(occurrences(logged, "; spooling")));
    if (sc.spoolOff) {
      // Exactly the records of the refused batches are gone, and each
      // refusal says so.
      long refused = 0, refusals = 0;
      for (const auto& r : server.Requests()) {
        if (r.accepted() || !r.ndjson) continue;
        ++refusals;
        refused += static_cast<long>(occurrences(*r.ndjson, "\n"));
      }
      EXPECT_GT(refusals, 0);
      EXPECT_EQ(run.lost, refused) << run.str();
      EXPECT_EQ(run.delivered, sent - refused) << run.str();
      EXPECT_EQ(static_cast<long>(occurrences(logged, "spooling disabled")),
                refusals)
          << logged;
      EXPECT_TRUE(problems.empty()) << joinProblems(problems);
      continue;
    }
    EXPECT_EQ(run.lost, 0) << run.str();

    // The drain of a later run sends everything that waited.
    drainRun(server, spool, log, dir);
    const spoolScan afterDrain = scanSpool(spool);
    const tally total = count(0, sent, server.Requests(), afterDrain, problems);
    EXPECT_TRUE(afterDrain.files.empty()) << afterDrain.files.size();
    EXPECT_EQ(total.delivered, sent) << total.str();
    EXPECT_EQ(total.lost, 0) << total.str();
    report(sc.name + " (after drain)", total);
    EXPECT_TRUE(problems.empty()) << joinProblems(problems);

    for (const auto& r : server.Requests()) {
      EXPECT_EQ(r.authorization, "Bearer " + kKey) << "request " << r.n;
    }
    EXPECT_EQ(logged.find(kKey), std::string::npos) << logged;
  }
}

// kill -9 while batches are being spooled: whatever was renamed into place is
// a whole batch, and a later run sends exactly those, never a batch that a
// kill left half written. The agent is fed without pause through a FIFO
// while the collector is down, so it spends its time writing spool files
// and a kill at a random moment often lands inside one.
TEST(FaultCrashTest, KillDuringSpoolingLeavesOnlyWholeFiles) {
  constexpr int kIterations = 40;
  constexpr long kChunk = 500;
  tempDir dir;
  const std::string spool = dir.path("spool");
  const std::string log = dir.path("sorix.log");
  FaultIngest server;
  ASSERT_TRUE(server.Start());
  server.SetUp(false);

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayMs(10, 150);
  long sent = 0;
  std::set<std::string> scanned;
  std::map<std::string, std::vector<long>> spooledByFile;
  std::vector<long> tmpRecords;
  std::size_t tmpFiles = 0;
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i) + ", seed " +
                 std::to_string(seed));
    traceFifo fifo(dir.path("trace-" + std::to_string(i) + ".fifo"));
    ASSERT_TRUE(fifo.ok());
    child agent({.args = collectorArgs(server.BaseURL(), spool, log),
                 .env = collectorEnv(fifo.path())});
    ASSERT_TRUE(fifo.Open());
    // Writes until the agent is gone (the FIFO then fails with EPIPE).
    std::atomic<long> written{0};
    std::thread feeder([&, base = i * 1000000L] {
      for (long next = base;; next += kChunk) {
        if (!fifo.Write(numberedTrace(next, next + kChunk, 200))) return;
        written += kChunk;
      }
    });
    // The random moment is counted from the first spool file this run
    // starts, not from its start: a slow build or a busy machine can take
    // longer than any fixed delay to fill its first batch.
    const bool spooling =
        eventually([&] { return hasNewEntry(spool, scanned); });
    if (spooling) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    }
    agent.signal(SIGKILL);
    const exitStatus st = agent.wait();
    feeder.join();
    ASSERT_TRUE(spooling) << "the agent never started a spool file\n"
                          << readFile(log).value_or("");
    sent += written;
    ASSERT_EQ(st.signal, SIGKILL) << describe(st) << "\n"
                                  << readFile(log).value_or("");
    const spoolScan s = scanSpool(spool, &scanned);
    ASSERT_TRUE(s.problems.empty()) << joinProblems(s.problems);
    spooledByFile.insert(s.byFile.begin(), s.byFile.end());
    tmpRecords.insert(tmpRecords.end(), s.tmpRecords.begin(),
                      s.tmpRecords.end());
    tmpFiles += s.tmpFiles.size();
  }

  // What is due: the records of the spool files that are still there (the
  // oldest may have been trimmed to the spool's file limit), as they are
  // now: a later run may have joined a small batch to the newest file.
  std::map<long, int> due;
  const spoolScan left = scanSpool(spool);
  ASSERT_TRUE(left.problems.empty()) << joinProblems(left.problems);
  for (const auto& [n, copies] : left.records) due[n] += copies;
  const std::size_t dueFiles = left.files.size();
  ASSERT_FALSE(due.empty()) << "nothing was ever spooled";

  // Drains cut short by kill -9 as well: a batch that was accepted but not
  // yet deleted is sent again later, never lost.
  constexpr int kDrainKills = 5;
  server.SetScript([](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Reply{};
  });
  server.SetUp(true);
  std::uniform_int_distribution<int> drainDelayMs(10, 100);
  for (int i = 0; i < kDrainKills; ++i) {
    child agent({.args = collectorArgs(server.BaseURL(), spool, log),
                 .env = collectorEnv(dir.write("empty.jsonl", ""))});
    std::this_thread::sleep_for(std::chrono::milliseconds(drainDelayMs(rng)));
    agent.signal(SIGKILL);
    agent.wait();
    const spoolScan s = scanSpool(spool);
    ASSERT_TRUE(s.problems.empty()) << joinProblems(s.problems);
  }
  drainRun(server, spool, log, dir);
  const spoolScan afterDrain = scanSpool(spool);
  EXPECT_TRUE(afterDrain.files.empty()) << afterDrain.files.size();
  // The temporary files the kills left went when the next run started.
  EXPECT_TRUE(afterDrain.tmpFiles.empty()) << afterDrain.tmpFiles[0];

  std::vector<std::string> problems;
  std::map<long, int> accepted;
  for (const auto& r : server.Requests()) {
    ASSERT_TRUE(r.ndjson) << "request " << r.n;
    for (long n : numbersIn(*r.ndjson, "request", problems)) ++accepted[n];
  }
  EXPECT_TRUE(problems.empty()) << joinProblems(problems);
  tally t;
  t.sent = sent;
  for (const auto& [n, copies] : accepted) {
    ++t.delivered;
    t.duplicated += copies - 1;
  }
  long missing = 0;
  for (const auto& [n, copies] : due) missing += !accepted.contains(n);
  EXPECT_EQ(missing, 0) << "spooled records not delivered";
  EXPECT_EQ(t.delivered, static_cast<long>(due.size()))
      << "delivered records that were in no spool file";
  for (long n : tmpRecords) {
    EXPECT_FALSE(accepted.contains(n) && !due.contains(n))
        << "record " << n << " of a half-written batch was sent";
  }
  t.lost = sent - t.delivered;
  std::printf(
      "[ FIGURES  ] kill -9: %d iterations while spooling and %d while "
      "draining (seed %u), %zu spool files written, %zu trimmed, %zu left "
      "half written (.tmp), %s "
      "(lost = read but not yet spooled at the kill, or trimmed)\n",
      kIterations, kDrainKills, seed, spooledByFile.size(),
      spooledByFile.size() - dueFiles, tmpFiles, t.str().c_str());
  RecordProperty("kill9", t.str());
}

// A spool write that runs into the file size limit (a full disk) loses that
// batch only: it says so in the log, leaves no cut-short file, and smaller
// batches before and after it are spooled whole.
TEST(FaultDiskFullTest, OnlyTheBatchThatDoesNotFitIsLost) {
  constexpr rlim_t kLimit = 256 * 1024;
  tempDir dir;
  const std::string spool = dir.path("spool");
  const std::string log = dir.path("sorix.log");
  FaultIngest server;
  ASSERT_TRUE(server.Start());
  server.SetUp(false);
  traceFifo fifo(dir.path("trace.fifo"));
  ASSERT_TRUE(fifo.ok());
  child agent({.args = collectorArgs(server.BaseURL(), spool, log),
               .env = collectorEnv(fifo.path()),
               .fileSizeLimit = kLimit});
  ASSERT_TRUE(fifo.Open());

  // Each phase is a batch of 500 records (the size that wakes the flusher):
  // about 100 KiB, then about 1 MiB, then 100 KiB again. The next phase is
  // written once the log shows every record so far handed to a failed send.
  struct phase {
    long from, to;
    std::size_t pad;
  };
  const phase phases[] = {{0, 500, 0}, {500, 1000, 2000}, {1000, 1500, 0}};
  for (const phase& p : phases) {
    ASSERT_TRUE(fifo.Write(numberedTrace(p.from, p.to, p.pad)));
    ASSERT_TRUE(eventually([&] {
      return failedWrites(readFile(log).value_or("")).sent >= p.to;
    })) << "records up to "
        << p.to << "\n"
        << readFile(log).value_or("");
  }
  fifo.Close();
  const exitStatus st = agent.wait();
  ASSERT_TRUE(st.exited && st.code == 0) << describe(st);

  const std::string logged = readFile(log).value_or("");
  const spoolOutcome outcome = failedWrites(logged);
  EXPECT_GE(outcome.unwritten, 1) << logged;
  EXPECT_NE(logged.find("collector: write spool " + spool + "/"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("ile too large"), std::string::npos) << logged;

  const spoolScan s = scanSpool(spool);
  EXPECT_TRUE(s.problems.empty()) << joinProblems(s.problems);
  EXPECT_TRUE(s.tmpFiles.empty()) << s.tmpFiles[0];
  std::vector<std::string> problems;
  const tally t = count(0, 1500, server.Requests(), s, problems);
  // The small batches on either side were written whole; what is missing
  // is what the log says could not be written, all of it from the big one
  // (a tick may split a batch, so the big one can fail in parts).
  for (long i = 0; i < 1500; ++i) {
    const bool big = i >= 500 && i < 1000;
    if (!big) {
      EXPECT_TRUE(s.records.contains(i)) << "record " << i;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(t.lost, outcome.unwrittenRecords) << t.str() << "\n" << logged;
  EXPECT_GE(t.lost, 250) << t.str();
  report("disk full", t);
}

// A kept-alive connection that dies once the collector has read the whole
// batch may have delivered it, so the batch is not posted again on a fresh
// connection within the same send: the send fails, the log says so, the
// batch is spooled, and the next drain sends it. Every request on the wire
// is one the agent knows of.
TEST(FaultWireTest, ConnectionDyingAfterABatchFailsTheSendOnce) {
  const struct {
    const char* name;
    Reply::Drop drop;
  } cases[] = {
      {"closed", Reply::Drop::kClose},
      {"reset", Reply::Drop::kReset},
      {"cut status line", Reply::Drop::kCutStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    const std::string spool = dir.path("spool");
    const std::string log = dir.path("sorix.log");
    FaultIngest server;
    ASSERT_TRUE(server.Start());
    server.SetScript([&](std::size_t n) {
      Reply r;
      if (n == 2) r.drop = c.drop;
      return r;
    });
    traceFifo fifo(dir.path("trace.fifo"));
    ASSERT_TRUE(fifo.ok());
    child agent({.args = collectorArgs(server.BaseURL(), spool, log),
                 .env = collectorEnv(fifo.path())});
    ASSERT_TRUE(fifo.Open());
    // Two flushes on one connection: the first is answered, the
    // connection is kept, and the second dies on it.
    ASSERT_TRUE(fifo.Write(numberedTrace(0, 500)));
    ASSERT_TRUE(eventually([&] { return server.Requests().size() >= 1; }));
    ASSERT_TRUE(fifo.Write(numberedTrace(500, 1000)));
    ASSERT_TRUE(eventually([&] {
      return failedWrites(readFile(log).value_or("")).sent > 0 ||
             server.Requests().size() >= 3;
    })) << readFile(log).value_or("");
    fifo.Close();
    const exitStatus st = agent.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << describe(st);

    // The agent's 2 s tick may fall while a batch gathers and split it, so
    // what each post holds is not fixed: only that the first post took the
    // first records, the second the records right after them, and that
    // every record arrived once.
    const std::string logged = readFile(log).value_or("");
    const auto reqs = server.Requests();
    ASSERT_GE(reqs.size(), 3u) << logged;
    std::vector<std::string> problems;
    const auto numbers = [&](std::size_t i) {
      return numbersIn(reqs[i].ndjson.value_or(""),
                       "request " + std::to_string(i + 1), problems);
    };
    const std::vector<long> first = numbers(0), dying = numbers(1);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(dying.empty());
    std::vector<long> want(first.size() + dying.size());
    std::iota(want.begin(), want.end(), 0);
    std::vector<long> got = first;
    got.insert(got.end(), dying.begin(), dying.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(reqs[0].accepted());
    EXPECT_FALSE(reqs[1].answered);
    // That send failed once, saying how many records it held, and nothing
    // else failed.
    EXPECT_EQ(occurrences(logged, "events failed"), 1u) << logged;
    EXPECT_EQ(
        occurrences(logged, "collector: send " + std::to_string(dying.size()) +
                                " events failed (post: "),
        1u)
        << logged;
    // Every later post was accepted; each record arrived exactly once, those
    // of the dying post again from the spool.
    std::map<long, int> copies;
    for (long n : first) ++copies[n];
    for (std::size_t i = 2; i < reqs.size(); ++i) {
      EXPECT_TRUE(reqs[i].accepted()) << "request " << i + 1;
      const std::vector<long> held = numbers(i);
      EXPECT_FALSE(held.empty()) << "request " << i + 1;
      for (long n : held) ++copies[n];
    }
    for (long n = 0; n < 1000; ++n) {
      EXPECT_EQ(copies[n], 1) << "record " << n;
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(copies.size(), 1000u);
    EXPECT_TRUE(problems.empty()) << joinProblems(problems);
    EXPECT_TRUE(scanSpool(spool).files.empty());
  }
}

// Temporary spool files are what a crash leaves of a batch being written.
// A new run removes those of processes that are gone, and leaves alone the
// ones a running process may still be writing and names not of that form.
TEST(FaultCrashTest, StartRemovesTemporaryFilesOfEndedProcessesOnly) {
  tempDir dir;
  const std::string spool = dir.path("spool");
  fs::create_directory(spool);
  const auto sixDigits = [](pid_t pid) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06d", static_cast<int>(pid % 1000000));
    return std::string(buf);
  };
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  child running({.args = {"60"},
                 .env = {"PATH=/usr/bin:/bin"},
                 .argv0 = "sleep",
                 .program = "/bin/sleep"});

  const std::string gone =
      ".1734193200123456789-" + sixDigits(ended) + ".ndjson.tmp";
  const std::string goneToo =
      ".1734193200123456790-" + sixDigits(ended) + ".ndjson.tmp";
  const std::vector<std::string> kept = {
      ".1734193200123456791-" + sixDigits(::getpid()) + ".ndjson.tmp",
      ".1734193200123456792-" + sixDigits(running.pid()) + ".ndjson.tmp",
      ".notours.ndjson.tmp",
      ".1734193200123456793-12345.ndjson.tmp",
      "1734193200123456794-" + sixDigits(ended) + ".ndjson.tmp",
      ".1734193200123456795-" + sixDigits(ended) + ".ndjson.tmp.bak",
  };
  for (const auto& name : kept) dir.write("spool/" + name, "{\"half\":");
  dir.write("spool/" + gone, "{\"half\":");
  dir.write("spool/" + goneToo, "");
  // A directory of that name is not a file the agent wrote.
  const std::string dirName =
      ".1734193200123456796-" + sixDigits(ended) + ".ndjson.tmp";
  fs::create_directory(dir.path("spool/" + dirName));

  FaultIngest server;
  ASSERT_TRUE(server.Start());
  const result r = runSorix(
      {.args = collectorArgs(server.BaseURL(), spool, dir.path("sorix.log")),
       .env = collectorEnv(dir.write("empty.jsonl", ""))});
  ASSERT_TRUE(r.status.exited && r.status.code == 0) << describe(r.status);

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(spool)) {
    left.insert(e.path().filename().string());
  }
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert(dirName);
  EXPECT_EQ(left, want);
  EXPECT_TRUE(server.Requests().empty());
}

// A spool file's new name is on the disk before the batch counts as
// spooled: after the rename from its temporary name, the directory that
// holds it is flushed too, or a power cut could take the name away again.
// Seen from outside with strace, one file of it for each thread.
TEST(FaultDurabilityTest, SpoolDirectoryIsFlushedAfterEveryRename) {
  constexpr const char* kStrace = "/usr/bin/strace";
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "no " << kStrace;
  tempDir dir;
  const std::string spool = dir.path("spool");
  FaultIngest server;
  ASSERT_TRUE(server.Start());
  server.SetUp(false);
  const std::string out = dir.path("strace");
  std::vector<std::string> args = {
      "-f",
      "-ff",
      "-qq",
      "-o",
      out,
      "-e",
      "trace=rename,renameat,renameat2,openat,fsync",
      SORIX_BINARY};
  for (auto& a :
       collectorArgs(server.BaseURL(), spool, dir.path("sorix.log"))) {
    args.push_back(std::move(a));
  }
  const result r = runSorix(
      {.args = args,
       .env = collectorEnv(dir.write("trace.jsonl", numberedTrace(0, 1200))),
       .program = kStrace});
  ASSERT_TRUE(r.status.exited && r.status.code == 0)
      << describe(r.status) << "\n"
      << r.err;
  const spoolScan s = scanSpool(spool);
  ASSERT_GE(s.files.size(), 1u);

  // For each spool file renamed into place: its thread then opens the spool
  // directory and flushes that descriptor.
  std::set<std::string> renamed, flushed;
  for (const auto& e : fs::directory_iterator(dir.path(""))) {
    if (!e.path().filename().string().starts_with("strace.")) continue;
    std::istringstream in(readFile(e.path().string()).value_or(""));
    std::string pending;  // renamed, its directory not yet flushed
    std::string dirFd;    // a descriptor on the spool directory
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("rename") && line.ends_with(" = 0")) {
        const auto to = line.rfind(", \"");
        const auto end = line.rfind("\")");
        if (to == std::string::npos || end == std::string::npos) continue;
        const std::string target = line.substr(to + 3, end - to - 3);
        if (!target.starts_with(spool + "/")) continue;
        renamed.insert(target);
        pending = target;
        dirFd.clear();
      } else if (!pending.empty() && line.starts_with("openat(") &&
                 line.find("\"" + spool + "\"") != std::string::npos &&
                 line.find("O_DIRECTORY") != std::string::npos) {
        dirFd = line.substr(line.rfind(" = ") + 3);
      } else if (!pending.empty() && !dirFd.empty() &&
                 line.starts_with("fsync(" + dirFd + ")") &&
                 line.ends_with(" = 0")) {
        flushed.insert(pending);
        pending.clear();
      }
    }
  }
  std::set<std::string> files;
  for (const auto& name : s.files) files.insert(spool + "/" + name);
  EXPECT_EQ(renamed, files);
  EXPECT_EQ(flushed, renamed);
}

}  // namespace
}  // namespace sorix::e2e
