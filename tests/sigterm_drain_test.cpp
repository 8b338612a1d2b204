// SIGTERM while records are still queued: every record the agent took from
// its trace is still written (file sink) or posted (collector sink) before
// it exits with status 0, and its log tells of no loss.
//
// The trace comes through a FIFO in blocks, and the next block is written
// only once the agent has read every byte of the one before: the agent
// handles every whole line it has read before it reads again, so once it
// has read the closing record, every record before it has been queued. The
// sink is held back all the while (the output file is a FIFO that the test
// leaves unread; the ingest holds its first request), so when the signal
// comes nearly all of them are still waiting. None of this depends on how
// long anything takes: every wait is for a state the test can see, and its
// time limit only bounds a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/child.h"
#include "tests/fault_ingest.h"
#include "tests/fault_util.h"
#include "tests/ingest_server.h"

namespace sorix::e2e {
namespace {

using namespace std::chrono_literals;

// Fed in blocks of kBlock and then one closing record, kRecords in all
// before it: fewer than the record queue holds (4096), so the agent never
// stops reading its trace to wait for room.
constexpr long kBlock = 500;
constexpr long kRecords = 6 * kBlock;
// Bounds a wait that only a fault makes long.
constexpr auto kLimit = 120s;

const std::string kKey = "sk-sigterm-drain-7f31";

// The agent's trace FIFO, fed so that the test knows what the agent has
// queued.
class TraceFeed {
 public:
  explicit TraceFeed(std::string path) : fifo_(std::move(path)) {}

  bool ok() const { return fifo_.ok(); }
  const std::string& path() const { return fifo_.path(); }
  bool Open() { return fifo_.Open(); }
  void Close() { fifo_.Close(); }

  // Writes records [from, to) and waits until the agent has read them all.
  bool Feed(long from, long to) {
    return fifo_.Write(numberedTrace(from, to)) && fifo_.WaitUntilRead();
  }

  // Feeds the kRecords records after `from` block by block, then the
  // closing record kRecords: once the agent has read that, it has queued
  // every record before it.
  bool FeedAll(long from) {
    for (long b = from; b < kRecords; b += kBlock) {
      if (!Feed(b, std::min(b + kBlock, kRecords))) return false;
    }
    return Feed(kRecords, kRecords + 1);
  }

 private:
  traceFifo fifo_;
};

// What the agent logged about the end: an orderly one, with nothing lost.
void ExpectCleanEnd(const exitStatus& st, const std::string& log) {
  EXPECT_TRUE(st.exited && st.code == 0) << describe(st) << "\n" << log;
  EXPECT_NE(log.find("shutting down"), std::string::npos) << log;
  for (std::string_view loss : {"emit: ", " lost ", "dropping"}) {
    EXPECT_EQ(log.find(loss), std::string::npos) << loss << "\n" << log;
  }
}

// `numbers` holds every record in [0, kRecords), and maybe the closing
// record, and nothing else; each once unless `copiesAllowed`.
void ExpectEveryRecord(const std::map<long, int>& numbers,
                       bool copiesAllowed = false) {
  long missing = 0, doubled = 0, foreign = 0;
  for (long i = 0; i < kRecords; ++i) {
    const auto it = numbers.find(i);
    if (it == numbers.end()) {
      ++missing;
    } else if (it->second > 1) {
      ++doubled;
    }
  }
  for (const auto& [n, copies] : numbers) {
    if (n < 0 || n > kRecords) ++foreign;
  }
  EXPECT_EQ(missing, 0) << "of " << kRecords << " queued records";
  if (!copiesAllowed) {
    EXPECT_EQ(doubled, 0);
  }
  EXPECT_EQ(foreign, 0);
}

TEST(SigtermDrainTest, FileSinkWritesEveryQueuedRecord) {
  tempDir dir;
  TraceFeed trace(dir.path("trace.fifo"));
  ASSERT_TRUE(trace.ok());
  // The output file is a FIFO with the smallest pipe there is: once it is
  // full, the file sink's write waits, and so does the capture loop, while
  // the records behind it stay queued.
  const std::string outPath = dir.path("events.fifo");
  ASSERT_EQ(::mkfifo(outPath.c_str(), 0600), 0);
  const int out = ::open(outPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(out, 0);
  ::fcntl(out, F_SETPIPE_SZ, 4096);
  const int outCapacity = ::fcntl(out, F_GETPIPE_SZ);

  child agent(
      {.args = {"--sink=file", "--file=" + outPath, "--host=hp-term"},
       .env = {"PATH=/usr/bin:/bin", "SORIX_SIM_TRACE=" + trace.path()}});
  ASSERT_TRUE(trace.Open()) << "the agent never opened its trace\n"
                            << agent.err();
  ASSERT_TRUE(trace.FeedAll(0)) << "the agent stopped reading its trace\n"
                                << agent.err();
  // Some records are out: the output pipe holds the first of them.
  ASSERT_TRUE(eventually([&] { return unreadBytes(out) > 0; })) << agent.err();
  agent.signal(SIGTERM);

  // Read the output until the agent closes it.
  std::string written;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (bool open = true; open;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the output never ended\n"
        << agent.err();
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n > 0) written.append(buf, static_cast<std::size_t>(n));
    open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }
  ::close(out);
  const exitStatus st = agent.wait();
  trace.Close();
  ExpectCleanEnd(st, agent.err());
  EXPECT_EQ(agent.err().find("failed"), std::string::npos) << agent.err();

  std::vector<std::string> problems;
  const std::vector<long> got = numbersIn(written, "output", problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  std::map<long, int> numbers;
  for (long n : got) ++numbers[n];
  ExpectEveryRecord(numbers);
  // In the order they were queued.
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], static_cast<long>(i)) << "at line " << i;
  }
  // Only what fits in the pipe, and the line waiting to go in, can have
  // been written before the signal: the rest were still queued.
  ASSERT_FALSE(written.empty());
  const std::size_t line = written.find('\n') + 1;
  EXPECT_LT(static_cast<long>(outCapacity / line + 1), kRecords / 2)
      << "the signal found too few records queued to test their drain";
}

// Opens once; a wait is bounded by kLimit so that the server can always be
// stopped.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLimit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(SigtermDrainTest, CollectorSinkPostsEveryQueuedRecord) {
  tempDir dir;
  const std::string spool = dir.path("spool");
  Gate gate;
  testing::IngestServer server;
  // The first request is held until after the signal; the flusher sends
  // one batch at a time, so everything emitted meanwhile stays buffered.
  std::atomic<int> served = 0;
  server.SetHandler([&](const testing::Request&) {
    if (served++ == 0) gate.Wait();
    return testing::Reply{};
  });
  ASSERT_TRUE(server.Start());
  struct Opener {
    Gate& g;
    ~Opener() { g.Open(); }  // before the server stops
  } opener{gate};

  TraceFeed trace(dir.path("trace.fifo"));
  ASSERT_TRUE(trace.ok());
  child agent(
      {.args = {"--sink=collector", "--host=hp-term",
                "--collector-url=" + server.BaseURL(), "--spool-dir=" + spool},
       .env = {"PATH=/usr/bin:/bin", "SORIX_SIM_TRACE=" + trace.path(),
               "HP_SENSOR_KEY=" + kKey}});
  ASSERT_TRUE(trace.Open()) << "the agent never opened its trace\n"
                            << agent.err();
  // Some records are out: the first batch, taken from the first block,
  // is at the ingest. Everything fed after it waits in the sink.
  ASSERT_TRUE(trace.Feed(0, kBlock)) << agent.err();
  ASSERT_TRUE(server.WaitForRequests(1, kLimit)) << agent.err();
  ASSERT_TRUE(trace.FeedAll(kBlock)) << "the agent stopped reading its trace\n"
                                     << agent.err();
  agent.signal(SIGTERM);
  // The capture has drained its queue into the sink, and the host is
  // closing the sink: the final flush must carry what is buffered.
  EXPECT_TRUE(eventually([&] {
    return agent.err().find("shutting down") != std::string::npos;
  })) << agent.err();
  gate.Open();
  const exitStatus st = agent.wait();
  trace.Close();
  ExpectCleanEnd(st, agent.err());

  std::vector<std::string> problems;
  std::map<long, int> numbers;
  long afterFirst = 0;  // records posted after the held request
  const auto requests = server.Requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + kKey) << "request " << i;
    const auto ndjson = testing::TryGunzip(r.body);
    if (!ndjson) {
      problems.push_back("request " + std::to_string(i) + ": not gzip");
      continue;
    }
    const auto got =
        numbersIn(*ndjson, "request " + std::to_string(i), problems);
    for (long n : got) ++numbers[n];
    if (i > 0) afterFirst += static_cast<long>(got.size());
  }
  EXPECT_TRUE(problems.empty()) << problems.front();
  // A batch is sent twice only when its first send failed and it went to
  // the spool; the held request does so if it outlasts the upload
  // time-out.
  ExpectEveryRecord(numbers,
                    agent.err().find("; spooling") != std::string::npos);
  EXPECT_GE(afterFirst, kRecords - kBlock)
      << "records fed after the first batch went out must wait for the "
         "signal";
  // Nothing was left for a later run.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(spool, ec)) << ec.message();
}

}  // namespace
}  // namespace sorix::e2e
