#include "agent/internal/sink/collector/collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/fake_clock.h"
#include "agent/internal/sink/collector/collector_fixture.h"
#include "agent/internal/sink/collector/collector_test_helper.h"
#include "agent/internal/sink/jsonline/jsonline.h"
#include "tests/tls_transport.h"

namespace sorix::sink::collectortest {
namespace {

using std::chrono::steady_clock;

// ---- construction ----------------------------------------------------------

TEST_F(CollectorTest, ConstructionChecksInOrder) {
  Put(dir_ / "file", "x");
  const std::string blocked = (dir_ / "file" / "spool").string();
  const std::string fresh = (dir_ / "fresh").string();
  const struct {
    const char* name;
    std::string url, key, spoolDir;
    std::string want;
  } cases[] = {
      {"nothing", "", "", "", "collector: URL is required"},
      {"no URL, bad spool", "", "k", blocked, "collector: URL is required"},
      {"no key", "http://h", "", fresh, "collector: sensor key is required"},
      {"spool under a file", "http://h", "k", blocked,
       "collector: spool dir: mkdir " + blocked + ": not a directory"},
      // A URL no post could use ends the run here, before any connection,
      // so that a key is never sent to a scheme some library guessed.
      {"host and port only", "collector.example.com:8443", "k", fresh,
       "collector: URL must start with http:// or https://: "
       "\"collector.example.com:8443\""},
      {"address and port only", "127.0.0.1:9999", "k", fresh,
       "collector: URL must start with http:// or https://: "
       "\"127.0.0.1:9999\""},
      {"one slash", "http:/h", "k", fresh,
       "collector: URL must start with http:// or https://: \"http:/h\""},
      {"another scheme", "ftp://h", "k", fresh,
       "collector: URL must start with http:// or https://: \"ftp://h\""},
      {"scheme only", "https://", "k", fresh,
       "collector: URL has no host: \"https://\""},
      {"port without a host", "https://:8443/x", "k", fresh,
       "collector: URL has no host: \"https://:8443/x\""},
      {"user without a host", "https://u@/x", "k", fresh,
       "collector: URL has no host: \"https://u@/x\""},
      {"open IPv6 literal", "http://[::1", "k", fresh,
       "collector: URL has no host: \"http://[::1\""},
      {"no key before a bad URL", "h:1", "", fresh,
       "collector: sensor key is required"},
      // Left by the trimming of a key file: HTTP allows no control
      // characters in a header, and the message never shows the key.
      {"key ending in U+001F", "http://h", "sk-123\x1f", fresh,
       "collector: sensor key holds a control character"},
      {"key starting with U+001C", "http://h", "\x1csk-123", fresh,
       "collector: sensor key holds a control character"},
      {"key with a line break", "http://h", "sk\r\nX-A: 1", fresh,
       "collector: sensor key holds a control character"},
      {"key with DEL", "http://h", "sk\x7f", fresh,
       "collector: sensor key holds a control character"},
  };
  for (const auto& c : cases) {
    CollectorConfig cfg;
    cfg.URL = c.url;
    cfg.Key = c.key;
    cfg.SpoolDir = c.spoolDir;
    auto s = NewCollector(cfg);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  // The directory error travels along as the cause.
  CollectorConfig cfg;
  cfg.URL = "http://h";
  cfg.Key = "k";
  cfg.SpoolDir = blocked;
  auto s = NewCollector(cfg);
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ("collector: spool dir: " + s.error().cause()->message(),
            s.error().message());
  EXPECT_FALSE(fs::exists(fresh)) << "a failed construction made the spool";
}

TEST_F(CollectorTest, TakesEveryHttpURLWithAHostAndKeysHTTPAllows) {
  const struct {
    std::string url, key;
  } cases[] = {
      {"http://h", "k"},
      {"HTTPS://collector.example:8443/base/", "k"},
      {"https://[2001:db8::1]:8443", "k"},
      {"http://user:pw@h/x", "k"},
      {"https://h?x=1", "k"},
      {"http://h", "two\tparts"},  // a tab is allowed in a header value
      {"http://h", "sk-\xc3\xa9"},
  };
  for (const auto& c : cases) {
    CollectorConfig cfg = Config();
    cfg.URL = c.url;
    cfg.Key = c.key;
    auto s = NewCollector(cfg);
    ASSERT_TRUE(s) << c.url << ": " << s.error().message();
    EXPECT_TRUE((*s)->Close()) << c.url;
  }
}

// A key sent over plain http beyond this machine can be read on the way:
// the start says so once, and the run goes on. Nothing is said for https
// or a loopback address.
TEST_F(CollectorTest, ClearTextURLBeyondLoopbackIsLoggedAtTheStart) {
  const struct {
    const char* url;
    std::vector<std::string> want;
  } cases[] = {
      {"http://collector.example:8080/",
       {"collector: collector.example is not a loopback address and the URL "
        "is http://: the sensor key and the records travel unencrypted"}},
      {"http://user:secret@10.1.2.3/",
       {"collector: 10.1.2.3 is not a loopback address and the URL is "
        "http://: the sensor key and the records travel unencrypted"}},
      {"https://collector.example", {}},
      {"http://127.0.0.1:8080", {}},
      {"http://localhost", {}},
      {"http://[::1]:1", {}},
  };
  ScriptedClient client;
  for (const auto& c : cases) {
    const std::size_t logged = log_.Lines().size();
    auto cfg = Config();
    cfg.URL = c.url;
    cfg.Client = &client;
    auto s = Open(cfg);
    ASSERT_NE(s, nullptr) << c.url;
    const auto lines = log_.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + logged, lines.end()),
              c.want)
        << c.url;
    ASSERT_TRUE(s->Close());
  }
}

TEST_F(CollectorTest, DefaultsAndIngestURL) {
  const struct {
    std::int64_t batch, maxSpool;
    std::chrono::nanoseconds every, timeout;
    std::int64_t wantBatch, wantMaxSpool;
    std::chrono::nanoseconds wantEvery, wantTimeout;
  } cases[] = {
      {0, 0, 0s, 0s, 500, 1024, 2s, 10s},
      {-1, -5, -1ns, -3s, 500, 1024, 2s, 10s},
      {1, 1, 1ns, 1ns, 1, 1, 1ns, 1ns},
      {7000, 3, 50ms, 30s, 7000, 3, 50ms, 30s},
  };
  for (const auto& c : cases) {
    CollectorConfig cfg;
    cfg.URL = "http://h";
    cfg.Key = "k";
    cfg.BatchSize = c.batch;
    cfg.MaxSpool = c.maxSpool;
    cfg.FlushEvery = c.every;
    cfg.Timeout = c.timeout;
    auto s = Open(cfg);
    const auto& got = CollectorTestHelper::Config(*s);
    EXPECT_EQ(got.BatchSize, c.wantBatch) << "BatchSize " << c.batch;
    EXPECT_EQ(got.MaxSpool, c.wantMaxSpool) << "MaxSpool " << c.maxSpool;
    EXPECT_EQ(got.FlushEvery, c.wantEvery) << c.every.count();
    EXPECT_EQ(got.Timeout, c.wantTimeout) << c.timeout.count();
    EXPECT_EQ(got.Client, nullptr) << "the made client is not the caller's";
    EXPECT_NE(CollectorTestHelper::Client(*s), nullptr);
  }

  const struct {
    const char* base;
    const char* want;
  } urls[] = {
      {"https://c.example:8443", "https://c.example:8443/api/v1/ingest"},
      {"https://c.example:8443/", "https://c.example:8443/api/v1/ingest"},
      {"https://c.example:8443//", "https://c.example:8443/api/v1/ingest"},
      {"http://c/base/", "http://c/base/api/v1/ingest"},
      {"http://c/a//b///", "http://c/a//b/api/v1/ingest"},
      {"HTTPS://C.example/X/", "HTTPS://C.example/X/api/v1/ingest"},
  };
  auto client = NewHttpClient({});
  for (const auto& u : urls) {
    CollectorConfig cfg;
    cfg.URL = u.base;
    cfg.Key = "k";
    cfg.Client = client.get();
    auto s = Open(cfg);
    EXPECT_EQ(CollectorTestHelper::IngestURL(*s), u.want) << u.base;
    EXPECT_EQ(CollectorTestHelper::Client(*s), client.get()) << u.base;
  }
}

TEST_F(CollectorTest, SpoolDirIsMadeOwnerOnlyWithItsParents) {
  auto cfg = Config();
  cfg.SpoolDir = (dir_ / "a" / "b" / "spool").string();
  auto s = Open(cfg);
  for (const fs::path& p :
       {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "spool"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // An existing directory is fine.
  EXPECT_TRUE(NewCollector(cfg));
}

// ---- the request -----------------------------------------------------------

TEST_F(CollectorTest, PostsOneGzipNDJSONBatch) {
  auto cfg = Config();
  cfg.URL = server_.BaseURL("/collector/v2//");
  cfg.Key = "k-8f3e 2a";
  auto s = Open(cfg);
  const auto evs = Dns(0, 3);
  Emit(*s, evs);
  ASSERT_TRUE(s->Close());

  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/collector/v2/api/v1/ingest");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(r.Header("Authorization"), "Bearer k-8f3e 2a");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.Header("User-Agent"), std::nullopt);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body.substr(0, 10),
            std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(Gunzip(r.body), Lines(evs));
  EXPECT_EQ(Gunzip(r.body), *encodeNDJSON(evs));
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"collector: closing: 3 events posted"});
  EXPECT_TRUE(SpoolNames().empty());
}

TEST_F(CollectorTest, IngestPathKeepsTheBasePath) {
  const struct {
    const char* base;
    const char* want;
  } cases[] = {
      {"", "/api/v1/ingest"},
      {"/", "/api/v1/ingest"},
      {"//", "/api/v1/ingest"},
      {"/base", "/base/api/v1/ingest"},
      {"/base/", "/base/api/v1/ingest"},
      {"/a//b///", "/a//b/api/v1/ingest"},
  };
  for (const auto& c : cases) {
    auto cfg = Config();
    cfg.URL = server_.BaseURL(c.base);
    auto s = Open(cfg);
    Emit(*s, {Dns(1)});
    ASSERT_TRUE(s->Close());
    const auto reqs = server_.Requests();
    ASSERT_FALSE(reqs.empty()) << c.base;
    EXPECT_EQ(reqs.back().target, c.want) << "base path \"" << c.base << '"';
  }
}

TEST_F(CollectorTest, OnlyA2xxStatusDelivers) {
  const struct {
    int status;
    bool delivered;
  } cases[] = {{200, true},  {202, true},  {204, true},  {299, true},
               {300, false}, {400, false}, {401, false}, {404, false},
               {500, false}, {503, false}};
  for (const auto& c : cases) {
    fs::remove_all(spool_);
    auto logged = log_.Lines().size();
    server_.SetHandler([&](const Request&) { return Status(c.status); });
    auto s = Open(Config());
    Emit(*s, {Dns(1)});
    ASSERT_TRUE(s->Close());
    const auto lines = log_.Lines();
    const auto files = SpoolNames();
    if (c.delivered) {
      ASSERT_EQ(lines.size(), logged + 1) << c.status;
      EXPECT_EQ(lines.back(), "collector: closing: 1 events posted")
          << c.status;
      EXPECT_TRUE(files.empty()) << c.status;
      continue;
    }
    ASSERT_EQ(lines.size(), logged + 1) << c.status;
    EXPECT_EQ(lines.back(),
              "collector: send 1 events failed (ingest "
              "returned HTTP " +
                  std::to_string(c.status) + "); spooling");
    ASSERT_EQ(files.size(), 1u) << c.status;
    EXPECT_EQ(Slurp(spool_ / files[0]), Gunzip(server_.Requests().back().body))
        << c.status;
  }
}

// A batch of more than kMaxBody bytes goes in consecutive parts of whole
// lines, each within the limit. Once a part has failed, the next is spooled
// untried, each part a spool file of its own; the next run delivers them
// in order.
TEST_F(CollectorTest, ALargeBatchTravelsInPartsWithinTheBodyLimit) {
  std::vector<event::Event> evs = Dns(0, 3000);
  for (std::size_t i = 0; i < evs.size(); ++i) {
    evs[i].DNS->QName = std::string(300 + i % 97, 'a' + i % 26) + ".example";
  }
  const std::string want = Lines(evs);
  ASSERT_GT(want.size(), kMaxBody);
  ASSERT_LT(want.size(), 2 * kMaxBody);

  server_.SetHandler([](const Request&) { return Status(503); });
  auto cfg = Config();
  cfg.BatchSize = 1000000;  // only Close flushes
  auto s = Open(cfg);
  Emit(*s, evs);
  ASSERT_TRUE(s->Close());
  ASSERT_EQ(server_.RequestCount(), 1u) << "a part after a failed one was sent";
  const std::string first = Gunzip(server_.Requests()[0].body);
  EXPECT_LE(first.size(), kMaxBody);
  EXPECT_GT(first.size(), kMaxBody - 500) << "the part was not filled";
  EXPECT_TRUE(want.starts_with(first));
  const auto files = SpoolNames();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Slurp(spool_ / files[0]), first);
  EXPECT_EQ(Slurp(spool_ / files[0]) + Slurp(spool_ / files[1]), want);
  const std::size_t n = LineCount(first);
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "collector: send " + std::to_string(n) +
                    " events failed (ingest returned HTTP 503); spooling",
                "collector: send " + std::to_string(evs.size() - n) +
                    " events not tried (an earlier part of the batch "
                    "failed); spooling"}));

  // The next run delivers the spooled parts as they were, in order.
  server_.SetHandler([](const Request&) { return Status(202); });
  s = Open(Config());
  ASSERT_TRUE(s->Close());
  ASSERT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(
      Gunzip(server_.Requests()[1].body) + Gunzip(server_.Requests()[2].body),
      want);
  EXPECT_TRUE(SpoolNames().empty());
}

TEST_F(CollectorTest, NoAnswerFailsAfterTheTimeoutAndSpools) {
  server_.SetHandler([](const Request&) {
    Reply r;
    r.hang = true;
    return r;
  });
  auto cfg = Config();
  cfg.Timeout = 300ms;
  auto s = Open(cfg);
  Emit(*s, Dns(0, 2));
  const auto start = steady_clock::now();
  ASSERT_TRUE(s->Close());
  EXPECT_GE(steady_clock::now() - start, 300ms);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("collector: send 2 events failed (post: "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); spooling")) << lines[0];
  ASSERT_EQ(SpoolNames().size(), 1u);
  EXPECT_EQ(Slurp(spool_ / SpoolNames()[0]), Lines(Dns(0, 2)));
}

// After a post that got no answer, a batch is compressed only once a
// connection can be opened again: while the collector stays away, a flush
// costs a refused connection instead of a compression. A post that was
// answered, even with an error status, needs no such check.
TEST_F(CollectorTest, AfterAPostWithoutAnswerTheNextChecksTheConnectionFirst) {
  using namespace std::string_literals;
  base::FakeClock clock;
  ScriptedClient client(&clock);
  client.posts = {base::Fail("post: Couldn't connect to server"),
                  base::Result<int>(500), base::Result<int>(202)};
  client.connects = {base::Fail("post: still refused"), base::Result<void>{}};
  client.connectTime = 200ms;
  auto cfg = Config();
  cfg.Client = &client;
  cfg.Clock = &clock;
  cfg.BatchSize = 2;
  auto s = Open(cfg);

  const struct {
    std::vector<std::string> calls;  // what the flush of two records asks
    std::string logged;              // its log line, if any
  } flushes[] = {
      {{"post"s},
       "collector: send 2 events failed (post: Couldn't connect to server); "
       "spooling"},
      {{"connect"s},
       "collector: send 2 events failed (post: still refused); "
       "spooling"},
      {{"connect"s, "post"s},
       "collector: send 2 events failed (ingest returned HTTP 500); spooling"},
      // Delivered, then the drain sends the three spooled batches, which
      // share one file.
      {{"post"s, "post"s}, ""},
  };
  std::vector<std::string> want;
  std::size_t lines = 0;
  for (int i = 0; i < static_cast<int>(std::size(flushes)); ++i) {
    const auto& f = flushes[i];
    want.insert(want.end(), f.calls.begin(), f.calls.end());
    Emit(*s, Dns(2 * i, 2 * i + 2));
    ASSERT_TRUE(client.WaitForCalls(want.size())) << "flush " << i;
    if (!f.logged.empty()) {
      ASSERT_TRUE(log_.WaitForLines(++lines, 5s)) << "flush " << i;
      EXPECT_EQ(log_.Lines().back(), f.logged) << "flush " << i;
    }
  }
  ASSERT_TRUE(s->Close());
  const auto calls = client.Calls();
  std::vector<std::string> got;
  for (const auto& c : calls) got.push_back(c.what);
  EXPECT_EQ(got, want);
  // The check's time came out of the post's Timeout (5 s): the post after
  // the successful check had to end when the check would have had to, and
  // a post with no check before it has the whole Timeout.
  EXPECT_LT(calls[3].deadline - calls[2].deadline, 100ms);
  EXPECT_LT(calls[3].deadline - calls[3].at, 4900ms);
  EXPECT_GE(calls[4].deadline - calls[4].at, 4900ms);
  // On a clock that only the check moves, exactly so.
  EXPECT_EQ(calls[2].deadline - calls[2].at, 5s - 200ms);
  EXPECT_EQ(calls[3].deadline, calls[2].deadline);
  EXPECT_EQ(calls[4].deadline - calls[4].at, 5s);
  // Every record was posted in the end: the new batch first, then the
  // spooled ones, oldest first.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4].body, Lines(Dns(6, 8)));
  EXPECT_EQ(calls[5].body, Lines(Dns(0, 6)));
  EXPECT_TRUE(SpoolNames().empty());
  EXPECT_EQ(log_.Lines().size(), lines);
}

// The rule on a clock the test moves: with Timeout left zero every post,
// and a connection check with the post after it, has 10 s in all.
TEST_F(CollectorTest, DefaultTimeoutGivesEachSendTenSeconds) {
  base::FakeClock clock;
  ScriptedClient client(&clock);
  client.posts = {base::Fail("post: Couldn't connect to server"),
                  base::Result<int>(202)};
  client.connectTime = 3s;
  auto cfg = Config();
  cfg.Client = &client;
  cfg.Clock = &clock;
  cfg.BatchSize = 1;
  cfg.Timeout = 0s;
  auto s = Open(cfg);
  Emit(*s, {Dns(0)});
  ASSERT_TRUE(client.WaitForCalls(1));
  Emit(*s, {Dns(1)});
  ASSERT_TRUE(s->Close());
  const auto calls = client.Calls();
  ASSERT_EQ(calls.size(), 4u);  // post, connect, post, the drain's post
  EXPECT_EQ(calls[0].deadline - calls[0].at, 10s);
  EXPECT_EQ(calls[1].what, "connect");
  EXPECT_EQ(calls[1].deadline - calls[1].at, 10s - 3s);
  EXPECT_EQ(calls[2].deadline, calls[1].deadline);
  EXPECT_EQ(calls[3].deadline - calls[3].at, 10s);
}

// The one check of the 10 s default in real time, end to end through the
// client the sink makes: the final flush of Close waits that long for a
// collector that never answers.
TEST_F(CollectorTest, DefaultTimeoutIsTenSeconds) {
  server_.SetHandler([](const Request&) {
    Reply r;
    r.hang = true;
    return r;
  });
  auto cfg = Config();
  cfg.Timeout = 0s;
  auto s = Open(cfg);
  Emit(*s, {Dns(1)});
  const auto start = steady_clock::now();
  ASSERT_TRUE(s->Close());
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(SpoolNames().size(), 1u);
}

// ---- waking the flusher ----------------------------------------------------

// Below the size no wake is offered: the flusher, asleep, stays asleep,
// with no token waiting for it.
TEST_F(CollectorTest, BatchSizeWakesTheFlusherAtOnce) {
  const struct {
    std::int64_t batchSize;
    int wakesAt;
  } cases[] = {{0, 500}, {-3, 500}, {7, 7}};
  for (const auto& c : cases) {
    const std::size_t before = server_.RequestCount();
    base::FakeClock clock;
    auto cfg = Config();
    cfg.BatchSize = c.batchSize;
    cfg.Clock = &clock;
    auto s = Open(cfg);
    ASSERT_TRUE(clock.WaitForSleep(0));
    const auto slept = clock.Sleeps();
    Emit(*s, Dns(0, c.wakesAt - 1));
    EXPECT_FALSE(CollectorTestHelper::WakePending(*s))
        << "BatchSize " << c.batchSize << ": woken below the size";
    EXPECT_EQ(clock.Sleeping(), 1u) << "BatchSize " << c.batchSize;
    EXPECT_EQ(clock.Sleeps(), slept)
        << "BatchSize " << c.batchSize << ": flushed below the size";
    EXPECT_EQ(server_.RequestCount(), before)
        << "BatchSize " << c.batchSize << ": flushed below the size";
    Emit(*s, {Dns(c.wakesAt)});
    ASSERT_TRUE(server_.WaitForRequests(before + 1, 5s))
        << "BatchSize " << c.batchSize << ": no flush at the size";
    EXPECT_EQ(LineCount(Gunzip(server_.Requests().back().body)),
              static_cast<std::size_t>(c.wakesAt));
  }
}

// Every flush ends in a drain, and the drain offers the one spool file to a
// collector that refuses it: so each flush shows as one request for that
// file, empty flushes included.
TEST_F(CollectorTest, WakesDuringAFlushGiveOneMoreFlush) {
  fs::create_directories(spool_);
  const std::string spooled = Lines({Dns(99)});
  Put(spool_ / "1700000000000000000-000042.ndjson", spooled);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.SetHandler([&](const Request& r) {
    if (Gunzip(r.body) == spooled) return Status(500);
    if (server_.RequestCount() == 1) released.wait();
    return Status(202);
  });
  base::FakeClock clock;
  auto cfg = Config();
  cfg.BatchSize = 1;
  cfg.Clock = &clock;
  auto s = Open(cfg);
  ASSERT_TRUE(clock.WaitForSleep(0));
  const auto slept = clock.Sleeps();
  Emit(*s, {Dns(0)});
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  // The flusher is stuck in the upload; Emit must not wait for it, and every
  // one of these offers a wake.
  Emit(*s, Dns(1, 21));
  release.set_value();
  // Asleep again, with no wake left over: every flush it was to make is made.
  ASSERT_TRUE(clock.WaitForSleep(slept));
  EXPECT_FALSE(CollectorTestHelper::WakePending(*s));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u) << "wakes were multiplied";
  EXPECT_EQ(Gunzip(reqs[0].body), Lines({Dns(0)}));
  EXPECT_EQ(Gunzip(reqs[1].body), spooled);
  EXPECT_EQ(Gunzip(reqs[2].body), Lines(Dns(1, 21)));
  EXPECT_EQ(Gunzip(reqs[3].body), spooled);
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(server_.RequestCount(), 5u) << "the final flush drains once";
}

// Ticks of the default period, 2 s, on a clock the test moves: the first
// comes one period after the start, not a nanosecond before, and the next
// one period later.
TEST_F(CollectorTest, FirstTickComesOnePeriodAfterStart) {
  base::FakeClock clock;
  auto cfg = Config();
  cfg.FlushEvery = 0s;
  cfg.Clock = &clock;
  auto s = Open(cfg);
  ASSERT_TRUE(clock.WaitForSleep(0));
  Emit(*s, {Dns(0)});
  const struct {
    std::chrono::nanoseconds by;
    std::size_t requests;
  } steps[] = {{2s - 1ns, 0}, {1ns, 1}, {2s - 1ns, 1}, {1ns, 2}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto slept = clock.Sleeps();
    clock.Advance(steps[i].by);
    ASSERT_TRUE(clock.WaitForSleep(slept)) << "step " << i;
    EXPECT_EQ(server_.RequestCount(), steps[i].requests) << "step " << i;
    if (i == 1) Emit(*s, {Dns(1)});
  }
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(Gunzip(server_.Requests()[0].body), Lines({Dns(0)}));
  EXPECT_EQ(Gunzip(server_.Requests()[1].body), Lines({Dns(1)}));
}

TEST_F(CollectorTest, TickWithNothingBufferedOnlyDrains) {
  fs::create_directories(spool_);
  Put(spool_ / "1700000000000000000-000042.ndjson", Lines({Dns(9)}));
  base::FakeClock clock;
  auto cfg = Config();
  cfg.FlushEvery = 50ms;
  cfg.Clock = &clock;
  auto s = Open(cfg);
  ASSERT_TRUE(clock.WaitForSleep(0));
  for (int tick = 0; tick < 6; ++tick) {
    const auto slept = clock.Sleeps();
    clock.Advance(50ms);
    ASSERT_TRUE(clock.WaitForSleep(slept)) << "tick " << tick;
    EXPECT_EQ(server_.RequestCount(), 1u) << "tick " << tick;
  }
  EXPECT_EQ(Gunzip(server_.Requests()[0].body), Lines({Dns(9)}));
  EXPECT_TRUE(SpoolNames().empty());
}

// ---- Close -----------------------------------------------------------------

TEST_F(CollectorTest, CloseFlushesWhatIsBufferedAndLaterEmitsAreDropped) {
  auto s = Open(Config());
  Emit(*s, Dns(0, 3));
  ASSERT_TRUE(s->Close());
  // Sent before Close returned, not some time after.
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_TRUE(s->Emit(Dns(4)));
  EXPECT_TRUE(s->Close());
  s.reset();
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// At a shutdown Windows ends the process within seconds: the final batch
// goes to the spool without a post, and the spool is not drained, so Close
// costs a disk write. Without a spool the batch is posted as Close would.
TEST_F(CollectorTest, CloseForShutdownSpoolsTheLastBatchUnsent) {
  const std::string old = "1700000000000000000-000042.ndjson";
  const struct {
    const char* name;
    bool spooling;
    std::vector<event::Event> buffered;
    std::size_t wantRequests;
    std::size_t wantSpooled;  // new spool files besides the old one
    std::vector<std::string> wantLog;
  } cases[] = {
      {"records buffered",
       true,
       Dns(0, 3),
       0,
       1,
       {"collector: system shutting down; spooling 3 events for the next "
        "start"}},
      {"nothing buffered", true, {}, 0, 0, {}},
      {"spooling off",
       false,
       Dns(0, 3),
       1,
       0,
       {"collector: closing: 3 events posted"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    Put(spool_ / old, Lines({Dns(9)}));
    const std::size_t before = server_.RequestCount();
    const std::size_t logged = log_.Lines().size();
    auto cfg = Config();
    if (!c.spooling) cfg.SpoolDir = "";
    auto s = Open(cfg);
    Emit(*s, c.buffered);
    ASSERT_TRUE(s->CloseForShutdown()) << c.name;
    EXPECT_EQ(server_.RequestCount() - before, c.wantRequests) << c.name;
    const auto names = SpoolNames();
    ASSERT_EQ(names.size(), 1 + c.wantSpooled) << c.name;
    EXPECT_EQ(names[0], old) << c.name << ": the spool was drained";
    if (c.wantSpooled == 1) {
      EXPECT_EQ(Slurp(spool_ / names[1]), Lines(c.buffered)) << c.name;
    }
    const auto lines = log_.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + logged, lines.end()),
              c.wantLog)
        << c.name;
    // A later run posts what was spooled.
    if (c.spooling) {
      ASSERT_TRUE(Open(Config())->Close()) << c.name;
      EXPECT_TRUE(SpoolNames().empty()) << c.name;
      EXPECT_EQ(server_.RequestCount() - before, 1 + c.wantSpooled) << c.name;
    }
  }
}

// At a shutdown a post under way is cancelled, to a collector that never
// answers too: the batch in flight and the buffered one go to the spool at
// once, and a drain under way stops with every file still there. Only a
// failure is bounded in time: with a Timeout of an hour, nothing but the
// cancel ends the post.
TEST_F(CollectorTest, CloseForShutdownCancelsThePostUnderWay) {
  const std::string names[] = {"1700000000000000001-000001.ndjson",
                               "1700000000000000002-000001.ndjson"};
  server_.SetHandler([](const Request&) {
    Reply r;
    r.hang = true;
    return r;
  });
  for (const bool draining : {false, true}) {
    const char* name = draining ? "drain under way" : "batch in flight";
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    if (draining) {
      for (int i = 0; i < 2; ++i) Put(spool_ / names[i], Lines({Dns(i)}));
    }
    const std::size_t before = server_.RequestCount();
    const std::size_t logged = log_.Lines().size();
    base::FakeClock clock;
    auto cfg = Config();
    cfg.Timeout = 1h;
    cfg.BatchSize = 2;
    cfg.FlushEvery = 50ms;
    cfg.Clock = &clock;
    auto s = Open(cfg);
    if (draining) {
      ASSERT_TRUE(clock.WaitForSleep(0)) << name;
      clock.Advance(50ms);  // the tick drains
    } else {
      Emit(*s, Dns(10, 12));  // wakes the flusher: in flight
    }
    ASSERT_TRUE(server_.WaitForRequests(before + 1, 10s)) << name;
    if (!draining) Emit(*s, {Dns(12)});  // buffered
    auto closed =
        std::async(std::launch::async, [&] { return s->CloseForShutdown(); });
    ASSERT_EQ(closed.wait_for(30s), std::future_status::ready)
        << name << ": the post under way was not cancelled";
    ASSERT_TRUE(closed.get()) << name;
    EXPECT_EQ(server_.RequestCount(), before + 1) << name;
    const auto lines = log_.Lines();
    const std::vector<std::string> got(lines.begin() + logged, lines.end());
    if (draining) {
      EXPECT_EQ(SpoolNames(), (std::vector<std::string>{names[0], names[1]}))
          << name;
      EXPECT_EQ(got,
                std::vector<std::string>{
                    "collector: spool: send " + (spool_ / names[0]).string() +
                    " failed (post: cancelled); kept for a later drain"})
          << name;
      continue;
    }
    std::string spooled;
    for (const auto& f : SpoolNames()) spooled += Slurp(spool_ / f);
    EXPECT_EQ(spooled, Lines(Dns(10, 13))) << name;
    EXPECT_EQ(got,
              (std::vector<std::string>{
                  "collector: send 2 events failed (post: cancelled); spooling",
                  "collector: system shutting down; spooling 1 events for the "
                  "next start"}))
        << name;
  }
}

TEST_F(CollectorTest, BatchThatCannotBeEncodedIsDropped) {
  fs::create_directories(spool_);
  Put(spool_ / "1700000000000000000-000042.ndjson", Lines({Dns(9)}));
  auto bad = Dns(0);
  bad.Time.unixSeconds = 253402300800;  // year 10000
  std::string ignored;
  const auto encodeErr = AppendJSONLine(ignored, bad);
  ASSERT_FALSE(encodeErr);

  auto cfg = Config();
  cfg.BatchSize = 1;
  auto s = Open(cfg);
  Emit(*s, {bad});
  ASSERT_TRUE(log_.WaitForLines(1, 5s));
  EXPECT_EQ(log_.Lines()[0],
            "collector: encode batch: " + encodeErr.error().message());
  Emit(*s, {Dns(1)});
  // Posted and drained by its own flush, before the final one.
  ASSERT_TRUE(server_.WaitForRequests(2, 5s));
  ASSERT_TRUE(s->Close());
  const auto reqs = server_.Requests();
  // The failed batch neither reached the spool nor started a drain: the
  // next batch comes first, then the file that was already there.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Gunzip(reqs[0].body), Lines({Dns(1)}));
  EXPECT_EQ(Gunzip(reqs[1].body), Lines({Dns(9)}));
  EXPECT_TRUE(SpoolNames().empty());
  EXPECT_EQ(log_.Lines().size(), 1u);
}

TEST_F(CollectorTest, OneRecordThatCannotBeEncodedDropsItsWholeBatch) {
  auto bad = Dns(0);
  bad.Time.unixSeconds = 253402300800;  // year 10000
  struct testCase {
    const char* name;
    std::vector<event::Event> batch;
  };
  const testCase cases[] = {
      {"first", {bad, Dns(1), Dns(2)}},
      {"in the middle", {Dns(1), bad, Dns(2)}},
      {"last", {Dns(1), Dns(2), bad}},
      {"twice", {Dns(1), bad, bad, Dns(2)}},
  };
  for (const auto& c : cases) {
    const std::size_t logged = log_.Lines().size();
    const std::size_t before = server_.RequestCount();
    auto s = Open(Config());  // no wake before Close
    Emit(*s, c.batch);
    ASSERT_TRUE(s->Close()) << c.name;
    EXPECT_EQ(server_.RequestCount(), before) << c.name;
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), logged + 1) << c.name;
    EXPECT_TRUE(lines.back().starts_with("collector: encode batch: "))
        << c.name << ": " << lines.back();
    // The batch after it is whole.
    auto next = Open(Config());
    Emit(*next, {Dns(3), Dns(4)});
    ASSERT_TRUE(next->Close()) << c.name;
    const auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    EXPECT_EQ(Gunzip(reqs.back().body), Lines({Dns(3), Dns(4)})) << c.name;
  }
}

// ---- security --------------------------------------------------------------

TEST_F(CollectorTest, HttpsCertificateIsVerified) {
  const fs::path cert = dir_ / "ca.pem";
  auto transport = testing::TlsTransport::Make(cert.string());
  ASSERT_NE(transport, nullptr);
  IngestServer tls;
  ASSERT_TRUE(tls.Start(transport));
  auto cfg = Config();
  cfg.URL = tls.BaseURL("/");

  // The sink's own client trusts only the system's CAs.
  auto s = Open(cfg);
  Emit(*s, {Dns(0)});
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(tls.RequestCount(), 0u);
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(log_.Lines()[0].starts_with("collector: send 1 events failed"))
      << log_.Lines()[0];
  EXPECT_NE(log_.Lines()[0].find("certificate"), std::string::npos)
      << log_.Lines()[0];
  EXPECT_EQ(SpoolNames().size(), 1u);

  // A client that trusts the test CA gets through; the spooled batch
  // follows the new one.
  auto client = NewHttpClient({.timeout = 5s, .caFile = cert.string()});
  cfg.Client = client.get();
  s = Open(cfg);
  Emit(*s, {Dns(1)});
  ASSERT_TRUE(s->Close());
  const auto reqs = tls.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Gunzip(reqs[0].body), Lines({Dns(1)}));
  EXPECT_EQ(Gunzip(reqs[1].body), Lines({Dns(0)}));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer test-key");
  EXPECT_TRUE(SpoolNames().empty());
}

TEST_F(CollectorTest, KeyAppearsOnlyInTheAuthorizationHeader) {
  const std::string key = "sk-live-7f3a9c";
  const fs::path cert = dir_ / "ca.pem";
  auto transport = testing::TlsTransport::Make(cert.string());
  ASSERT_NE(transport, nullptr);
  IngestServer tls;
  ASSERT_TRUE(tls.Start(transport));
  IngestServer hang;
  hang.SetHandler([](const Request&) {
    Reply r;
    r.hang = true;
    return r;
  });
  ASSERT_TRUE(hang.Start());
  server_.SetHandler([](const Request&) { return Status(401); });

  const std::string failing[] = {
      server_.BaseURL("/"),
      tls.BaseURL("/"),
      hang.BaseURL("/"),
      "http://127.0.0.1:" + std::to_string(testing::ClosedPort()),
  };
  for (const auto& url : failing) {
    auto cfg = Config();
    cfg.URL = url;
    cfg.Key = key;
    // Short for the server that never answers, which must fail anyway; the
    // others must have their answer (or their refusal) in time.
    cfg.Timeout = url == hang.BaseURL("/") ? 300ms : 10s;
    auto s = Open(cfg);
    Emit(*s, {Dns(0)});
    ASSERT_TRUE(s->Close()) << url;
  }
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Bearer " + key);
  EXPECT_EQ(log_.Lines().size(), std::size(failing));
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
  EXPECT_EQ(SpoolNames().size(), std::size(failing));
  for (const auto& name : SpoolNames()) {
    EXPECT_EQ(Slurp(spool_ / name).find(key), std::string::npos) << name;
  }
  hang.Stop();
}

}  // namespace
}  // namespace sorix::sink::collectortest
