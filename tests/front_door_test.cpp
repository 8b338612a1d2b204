// The built binary posting through nginx, the front door operators put
// before a collector, to the tests' loopback ingest: a burst gathered while
// a post stalled, a body limit of a few KiB, a spool file larger than a post
// may be, and idle connections that nginx closes. Every record carries its
// own number, so the tests count what arrived and how often, and nginx's
// access log says what it answered each post, including those it refused
// itself and never passed on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/child.h"
#include "tests/fault_ingest.h"
#include "tests/fault_util.h"
#include "tests/nginx.h"

namespace sorix::e2e {
namespace {

namespace fs = std::filesystem;
using testing::FaultIngest;
using testing::Reply;

// nginx's default client_max_body_size, and the most NDJSON bytes the agent
// puts in one post (a single larger record goes alone).
constexpr std::size_t kNginxDefaultLimit = 1 << 20;
constexpr std::size_t kMaxPart = 1000000;

// One run's pieces: the ingest, nginx before it, a spool and a log.
struct FrontDoor {
  tempDir dir;
  FaultIngest server;
  NginxFrontDoor nginx;
  std::string spool = dir.path("spool");
  std::string log = dir.path("sorix.log");

  // Empty on success, else what went wrong.
  std::string Start(NginxOptions opts) {
    if (!server.Start()) return "the ingest did not start";
    opts.upstreamPort = PortOf(server.BaseURL());
    return nginx.Start(opts);
  }
  std::string Log() const { return readFile(log).value_or(""); }

  static int PortOf(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
};

// What the ingest accepted, against records [0, sent) and the spool: each
// record arrived exactly once, nothing else arrived, every post carried
// the sensor key, and no post the ingest saw was larger than nginx's
// default limit or, holding more than one record, the agent's part size.
void ExpectAllDeliveredOnce(const FrontDoor& f, long sent,
                            std::size_t bodyLimit = kNginxDefaultLimit) {
  const auto requests = f.server.Requests();
  std::vector<std::string> problems;
  const spoolScan s = scanSpool(f.spool);
  const tally t = count(0, sent, requests, s, problems);
  EXPECT_EQ(t.delivered, sent) << t.str();
  EXPECT_EQ(t.duplicated, 0) << t.str();
  EXPECT_TRUE(problems.empty()) << joinProblems(problems);
  for (const auto& r : requests) {
    EXPECT_EQ(r.authorization, "Bearer " + kKey) << "request " << r.n;
    EXPECT_LE(r.raw.size(), bodyLimit) << "request " << r.n;
    if (r.ndjson && occurrences(*r.ndjson, "\n") > 1) {
      EXPECT_LE(r.ndjson->size(), kMaxPart) << "request " << r.n;
    }
  }
}

std::size_t StatusCount(const std::vector<NginxAccess>& accesses, int status) {
  std::size_t n = 0;
  for (const auto& a : accesses) n += a.status == status;
  return n;
}

std::size_t LargestBody(const std::vector<FaultIngest::Seen>& requests) {
  std::size_t most = 0;
  for (const auto& r : requests) most = std::max(most, r.raw.size());
  return most;
}

// The collector stalls once past the agent's 10 s post deadline while many
// records keep coming: the flush after the stall takes all of them, about
// 10 MB of NDJSON that gzip shrinks only to about 4 MB, more than nginx's
// default limit lets through in one post. It goes in posts under the limit,
// none is refused, and the stalled batch follows from the spool.
TEST(FrontDoorTest, BurstAfterAStalledPostPassesTheDefaultLimit) {
  constexpr long kFirst = 500;    // the batch whose post stalls
  constexpr long kBurst = 20000;  // records that come meanwhile
  FrontDoor f;
  ASSERT_EQ(f.Start({}), "");
  f.server.SetScript([](std::size_t n) {
    Reply r;
    r.hang = n == 1;  // held until the agent gives up on it
    return r;
  });
  traceFifo fifo(f.dir.path("trace.fifo"));
  ASSERT_TRUE(fifo.ok());
  child agent({.args = collectorArgs(f.nginx.BaseURL(), f.spool, f.log),
               .env = collectorEnv(fifo.path())});
  ASSERT_TRUE(fifo.Open()) << "the binary never opened its trace";
  ASSERT_TRUE(fifo.Write(numberedTrace(0, kFirst)));
  ASSERT_TRUE(eventually([&] { return !f.server.Requests().empty(); }))
      << "the first batch never reached the ingest\n"
      << f.Log() << f.nginx.ErrorLog();
  ASSERT_TRUE(
      fifo.Write(numberedTrace(kFirst, kFirst + kBurst, 300, Padding::kNoise)));
  // Still within the stall, the burst (but for what the pipe still holds)
  // is in the list the next flush takes whole.
  const bool burstWithinStall = f.server.Requests().size() == 1;
  fifo.Close();
  const exitStatus st = agent.wait();
  ASSERT_TRUE(st.exited && st.code == 0) << describe(st) << "\n" << f.Log();
  const std::string logged = f.Log();
  EXPECT_NE(logged.find("events failed (post: "), std::string::npos) << logged;

  drainRun(f.server, f.spool, f.log, f.dir, f.nginx.BaseURL());
  const spoolScan s = scanSpool(f.spool);
  EXPECT_TRUE(s.files.empty()) << s.files.size() << " spool files left";
  EXPECT_TRUE(s.tmpFiles.empty()) << s.tmpFiles[0];
  ExpectAllDeliveredOnce(f, kFirst + kBurst);
  const auto accesses = f.nginx.Accesses();
  EXPECT_EQ(StatusCount(accesses, 413), 0u) << f.nginx.AccessLog();
  std::printf(
      "[ FIGURES  ] stalled post: %zu posts reached the ingest, the largest "
      "%zu bytes of gzip; burst %s the stall\n",
      f.server.Requests().size(), LargestBody(f.server.Requests()),
      burstWithinStall ? "read within" : "not all read within");
}

// With an operator's limit of a few KiB even a batch of 500 small records
// is refused with 413: each refused post is sent again in halves, down to
// single records, and every record gets through in the run itself.
TEST(FrontDoorTest, TightLimitIsPassedByHalvingRefusedPosts) {
  constexpr long kRecords = 3000;
  constexpr std::size_t kLimit = 4096;
  FrontDoor f;
  ASSERT_EQ(f.Start({.maxBodySize = "4k"}), "");
  const std::string trace = f.dir.write(
      "trace.jsonl", numberedTrace(0, kRecords, 64, Padding::kNoise));
  const result r =
      runSorix({.args = collectorArgs(f.nginx.BaseURL(), f.spool, f.log),
                .env = collectorEnv(trace)});
  ASSERT_TRUE(r.status.exited && r.status.code == 0)
      << describe(r.status) << "\n"
      << f.Log();

  const spoolScan s = scanSpool(f.spool);
  EXPECT_TRUE(s.files.empty()) << s.files.size() << " spool files left\n"
                               << f.Log();
  ExpectAllDeliveredOnce(f, kRecords, kLimit);
  const auto accesses = f.nginx.Accesses();
  EXPECT_GT(StatusCount(accesses, 413), 0u) << f.nginx.AccessLog();
  std::printf(
      "[ FIGURES  ] 4 KiB limit: %zu posts, %zu refused with 413, %zu "
      "accepted\n",
      accesses.size(), StatusCount(accesses, 413), f.server.Requests().size());
}

// A spool file of several MB, as an earlier version or a collector that
// took larger posts may have left, is drained in posts of whole lines under
// the part size, in order, so that the file's bytes arrive exactly once
// and nothing of it stays behind.
TEST(FrontDoorTest, OversizedSpoolFileIsDeliveredInParts) {
  constexpr long kRecords = 8000;
  FrontDoor f;
  ASSERT_EQ(f.Start({}), "");
  // The spool file holds the agent's own lines for the records.
  const std::string lines = f.dir.path("lines.ndjson");
  const result made = runSorix(
      {.args = {"--sink=file", "--file=" + lines, "--host=hp-fault"},
       .env = {
           "PATH=/usr/bin:/bin",
           "SORIX_SIM_TRACE=" +
               f.dir.write("trace.jsonl",
                           numberedTrace(0, kRecords, 400, Padding::kNoise))}});
  ASSERT_TRUE(made.status.exited && made.status.code == 0) << made.err;
  const std::string body = readFile(lines).value_or("");
  ASSERT_GT(body.size(), 4 * kMaxPart);
  fs::create_directory(f.spool);
  fs::permissions(f.spool, fs::perms::owner_all);
  f.dir.write("spool/1700000000000000000-000001.ndjson", body);

  const result r =
      runSorix({.args = collectorArgs(f.nginx.BaseURL(), f.spool, f.log),
                .env = collectorEnv(f.dir.write("empty.jsonl", ""))});
  ASSERT_TRUE(r.status.exited && r.status.code == 0)
      << describe(r.status) << "\n"
      << f.Log();

  const spoolScan s = scanSpool(f.spool);
  EXPECT_TRUE(s.files.empty()) << s.files.size() << " spool files left";
  EXPECT_TRUE(s.tmpFiles.empty()) << s.tmpFiles[0];
  ExpectAllDeliveredOnce(f, kRecords);
  EXPECT_EQ(StatusCount(f.nginx.Accesses(), 413), 0u) << f.nginx.AccessLog();
  // Every part was accepted, and in the file's order.
  std::string arrived;
  const auto requests = f.server.Requests();
  for (const auto& req : requests) {
    EXPECT_TRUE(req.accepted()) << "request " << req.n;
    arrived += req.ndjson.value_or("");
  }
  EXPECT_GE(requests.size(), body.size() / kMaxPart + 1);
  EXPECT_TRUE(arrived == body)
      << arrived.size() << " bytes arrived of " << body.size();
  std::printf("[ FIGURES  ] %zu-byte spool file: %zu posts\n", body.size(),
              requests.size());
}

// nginx closes a client connection idle for 1 s, and the batches come at
// the agent's 2 s tick: each post finds its kept-alive connection closed.
// Nothing is lost, nothing posted twice, and no failure is logged.
TEST(FrontDoorTest, IdleConnectionsClosedByNginxLoseNothing) {
  using namespace std::chrono_literals;
  constexpr long kRounds = 4;
  constexpr long kPerRound = 100;  // below the batch size: sent at a tick
  FrontDoor f;
  ASSERT_EQ(f.Start({.keepaliveTimeout = "1s"}), "");
  traceFifo fifo(f.dir.path("trace.fifo"));
  ASSERT_TRUE(fifo.ok());
  child agent({.args = collectorArgs(f.nginx.BaseURL(), f.spool, f.log),
               .env = collectorEnv(fifo.path())});
  ASSERT_TRUE(fifo.Open()) << "the binary never opened its trace";
  const auto accepted = [&] {
    long n = 0;
    for (const auto& r : f.server.Requests()) {
      if (r.accepted() && r.ndjson) n += occurrences(*r.ndjson, "\n");
    }
    return n;
  };
  for (long round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(
        fifo.Write(numberedTrace(round * kPerRound, (round + 1) * kPerRound)));
    ASSERT_TRUE(eventually([&] {
      return accepted() >= (round + 1) * kPerRound;
    })) << "round "
        << round << "\n"
        << f.Log();
    // Longer than nginx keeps the idle connection: the next round's post
    // finds it closed.
    std::this_thread::sleep_for(2500ms);
  }
  fifo.Close();
  const exitStatus st = agent.wait();
  ASSERT_TRUE(st.exited && st.code == 0) << describe(st) << "\n" << f.Log();

  const std::string logged = f.Log();
  EXPECT_EQ(logged.find("failed"), std::string::npos) << logged;
  const spoolScan s = scanSpool(f.spool);
  EXPECT_TRUE(s.files.empty()) << s.files.size() << " spool files";
  ExpectAllDeliveredOnce(f, kRounds * kPerRound);
  for (const auto& r : f.server.Requests()) {
    EXPECT_TRUE(r.accepted()) << "request " << r.n;
  }
  const auto accesses = f.nginx.Accesses();
  std::set<long> connections;
  for (const auto& a : accesses) {
    EXPECT_EQ(a.status / 100, 2) << f.nginx.AccessLog();
    connections.insert(a.connection);
  }
  EXPECT_EQ(accesses.size(), f.server.Requests().size());
  // Each round's post came on a fresh connection: nginx had closed the one
  // before.
  EXPECT_GE(connections.size(), static_cast<std::size_t>(kRounds))
      << f.nginx.AccessLog();
  std::printf(
      "[ FIGURES  ] idle connections closed after 1 s: %zu posts on %zu "
      "connections\n",
      accesses.size(), connections.size());
}

}  // namespace
}  // namespace sorix::e2e
