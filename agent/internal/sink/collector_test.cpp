#include "agent/internal/sink/collector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/log.h"
#include "agent/internal/sink/blocks.h"
#include "agent/internal/sink/jsonline.h"
#include "agent/internal/sink/ticker.h"
#include "tests/gunzip.h"
#include "tests/ingest_server.h"
#include "tests/tls_transport.h"

namespace sorix::sink {

// Reads what NewCollector made of a configuration.
class CollectorPeer {
 public:
  static const CollectorConfig& cfg(Sink& s) {
    return static_cast<collectorSink&>(s).cfg;
  }
  static const std::string& url(Sink& s) {
    return static_cast<collectorSink&>(s).url;
  }
  static HttpClient* client(Sink& s) {
    return static_cast<collectorSink&>(s).client;
  }
  static bool shuttingDown(Sink& s) {
    return static_cast<collectorSink&>(s).shutdown_.load();
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::Gunzip;
using testing::IngestServer;
using testing::Reply;
using testing::Request;

// ---- helpers ---------------------------------------------------------------

// Collects the log's messages (without the date and time) while alive.
class LogCapture : public base::LogOutput {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    c->prev_ = base::DefaultLogger().SetOutput(c);
    return c;
  }
  ~LogCapture() override = default;
  void Restore() { base::DefaultLogger().SetOutput(prev_); }

  void Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    // "YYYY/MM/DD HH:MM:SS " before, a line feed after.
    lines_.emplace_back(entry.substr(20, entry.size() - 21));
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitForLines(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
  }

 private:
  std::shared_ptr<base::LogOutput> prev_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

event::Event Dns(int i) {
  event::Event ev;
  ev.Kind = "network.dns";
  ev.Time = {.unixSeconds = 1741944414 + i, .nanos = 11320800};
  ev.Host = "hp-win-07";
  ev.Process.emplace().PID = 1880;
  ev.DNS.emplace();
  ev.DNS->QName = "host" + std::to_string(i) + ".corp.example";
  ev.DNS->QType = "A";
  return ev;
}

std::vector<event::Event> Dns(int from, int to) {
  std::vector<event::Event> evs;
  for (int i = from; i < to; ++i) evs.push_back(Dns(i));
  return evs;
}

std::string Lines(const std::vector<event::Event>& evs) {
  std::string out;
  for (const auto& ev : evs) EXPECT_TRUE(AppendJSONLine(out, ev));
  return out;
}

std::size_t LineCount(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Every entry of `dir` by name, sorted; directories end in "/".
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string() +
                    (fs::is_directory(e.symlink_status()) ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Reply Status(int code) {
  Reply r;
  r.status = code;
  return r;
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sorix-collector-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    spool_ = dir_ / "spool";
    log_ = LogCapture::Install();
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    server_.Stop();
    log_->Restore();
    fs::remove_all(dir_);
  }

  // A configuration that posts to the test server and spools into spool_,
  // with a flush period long enough that only Close flushes.
  CollectorConfig Config() {
    CollectorConfig cfg;
    cfg.URL = server_.BaseURL();
    cfg.Key = "test-key";
    cfg.SpoolDir = spool_.string();
    cfg.FlushEvery = 1h;
    cfg.Timeout = 5s;
    return cfg;
  }

  std::unique_ptr<Sink> Open(CollectorConfig cfg) {
    auto s = NewCollector(std::move(cfg));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  void Emit(Sink& s, const std::vector<event::Event>& evs) {
    for (const auto& ev : evs) ASSERT_TRUE(s.Emit(ev));
  }

  std::vector<std::string> SpoolNames() {
    return fs::exists(spool_) ? Entries(spool_) : std::vector<std::string>{};
  }

  fs::path dir_;
  fs::path spool_;
  std::shared_ptr<LogCapture> log_;
  IngestServer server_;
};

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
    const auto& got = CollectorPeer::cfg(*s);
    EXPECT_EQ(got.BatchSize, c.wantBatch) << "BatchSize " << c.batch;
    EXPECT_EQ(got.MaxSpool, c.wantMaxSpool) << "MaxSpool " << c.maxSpool;
    EXPECT_EQ(got.FlushEvery, c.wantEvery) << c.every.count();
    EXPECT_EQ(got.Timeout, c.wantTimeout) << c.timeout.count();
    EXPECT_EQ(got.Client, nullptr) << "the made client is not the caller's";
    EXPECT_NE(CollectorPeer::client(*s), nullptr);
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
    EXPECT_EQ(CollectorPeer::url(*s), u.want) << u.base;
    EXPECT_EQ(CollectorPeer::client(*s), client.get()) << u.base;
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
  EXPECT_TRUE(log_->Lines().empty());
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
    auto logged = log_->Lines().size();
    server_.SetHandler([&](const Request&) { return Status(c.status); });
    auto s = Open(Config());
    Emit(*s, {Dns(1)});
    ASSERT_TRUE(s->Close());
    const auto lines = log_->Lines();
    const auto files = SpoolNames();
    if (c.delivered) {
      EXPECT_EQ(lines.size(), logged) << c.status;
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

// A batch of a megabyte and more is kept in several blocks: it must still
// be posted, spooled and re-sent as the one block of lines it is.
TEST_F(CollectorTest, ABatchOfManyBlocksTravelsWhole) {
  std::vector<event::Event> evs = Dns(0, 2500);
  for (std::size_t i = 0; i < evs.size(); ++i) {
    // Line lengths that do not divide a block, so lines cross its edges.
    evs[i].DNS->QName = std::string(300 + i % 97, 'a' + i % 26) + ".example";
  }
  const std::string want = Lines(evs);
  ASSERT_GT(want.size(), 3 * ByteBlocks::kBlockSize);

  server_.SetHandler([](const Request&) { return Status(503); });
  auto cfg = Config();
  cfg.BatchSize = 1000000;  // only Close flushes
  auto s = Open(cfg);
  Emit(*s, evs);
  ASSERT_TRUE(s->Close());
  const auto files = SpoolNames();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Slurp(spool_ / files[0]), want);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(Gunzip(server_.Requests()[0].body), want);

  // The next run delivers the spooled batch as it was.
  server_.SetHandler([](const Request&) { return Status(202); });
  s = Open(Config());
  ASSERT_TRUE(s->Close());
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(Gunzip(server_.Requests()[1].body), want);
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
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("collector: send 2 events failed (post: "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); spooling")) << lines[0];
  ASSERT_EQ(SpoolNames().size(), 1u);
  EXPECT_EQ(Slurp(spool_ / SpoolNames()[0]), Lines(Dns(0, 2)));
}

// A client that answers from a script and notes every call it gets.
class ScriptedClient : public HttpClient {
 public:
  struct Call {
    std::string what;  // "connect" or "post"
    std::string body;  // a post's body, inflated
    steady_clock::time_point deadline;
    steady_clock::time_point at;  // when the call came
  };

  // Each call takes the next answer of its kind; an empty script answers
  // 202 to posts and lets every connection through.
  std::deque<base::Result<int>> posts;
  std::deque<base::Result<void>> connects;
  // How long a connection check takes.
  std::chrono::milliseconds connectTime{0};

  base::Result<int> Post(const std::string&, std::span<const HttpHeader>,
                         std::string_view body,
                         steady_clock::time_point deadline) override {
    return Answer("post", Gunzip(std::string(body)), deadline, posts,
                  base::Result<int>(202));
  }
  base::Result<void> Connect(const std::string&,
                             steady_clock::time_point deadline) override {
    std::this_thread::sleep_for(connectTime);
    return Answer("connect", "", deadline, connects, base::Result<void>{});
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitForCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
  }

 private:
  template <typename R>
  R Answer(const char* what, std::string body,
           steady_clock::time_point deadline, std::deque<R>& script,
           R otherwise) {
    std::lock_guard lock(mu_);
    calls_.push_back({what, std::move(body), deadline, steady_clock::now()});
    cv_.notify_all();
    if (script.empty()) return otherwise;
    R r = std::move(script.front());
    script.pop_front();
    return r;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// After a post that got no answer, a batch is compressed only once a
// connection can be opened again: while the collector stays away, a flush
// costs a refused connection instead of a compression. A post that was
// answered, even with an error status, needs no such check.
TEST_F(CollectorTest, AfterAPostWithoutAnswerTheNextChecksTheConnectionFirst) {
  using namespace std::string_literals;
  ScriptedClient client;
  client.posts = {base::Fail("post: Couldn't connect to server"),
                  base::Result<int>(500), base::Result<int>(202)};
  client.connects = {base::Fail("post: still refused"), base::Result<void>{}};
  client.connectTime = 200ms;
  auto cfg = Config();
  cfg.Client = &client;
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
      // Delivered, then the drain sends the three spooled batches.
      {{"post"s, "post"s, "post"s, "post"s}, ""},
  };
  std::vector<std::string> want;
  std::size_t lines = 0;
  for (int i = 0; i < static_cast<int>(std::size(flushes)); ++i) {
    const auto& f = flushes[i];
    want.insert(want.end(), f.calls.begin(), f.calls.end());
    Emit(*s, Dns(2 * i, 2 * i + 2));
    ASSERT_TRUE(client.WaitForCalls(want.size())) << "flush " << i;
    if (!f.logged.empty()) {
      ASSERT_TRUE(log_->WaitForLines(++lines, 5s)) << "flush " << i;
      EXPECT_EQ(log_->Lines().back(), f.logged) << "flush " << i;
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
  // Every record was posted in the end: the new batch first, then the
  // spooled ones, oldest first.
  const std::string delivered =
      calls[4].body + calls[5].body + calls[6].body + calls[7].body;
  EXPECT_EQ(delivered, Lines(Dns(6, 8)) + Lines(Dns(0, 6)));
  EXPECT_TRUE(SpoolNames().empty());
  EXPECT_EQ(log_->Lines().size(), lines);
}

// The one check of the 10 s default: the final flush of Close waits that
// long for a collector that never answers.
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

TEST_F(CollectorTest, BatchSizeWakesTheFlusherAtOnce) {
  const struct {
    std::int64_t batchSize;
    int wakesAt;
  } cases[] = {{0, 500}, {-3, 500}, {7, 7}};
  for (const auto& c : cases) {
    const std::size_t before = server_.RequestCount();
    auto cfg = Config();
    cfg.BatchSize = c.batchSize;
    auto s = Open(cfg);
    Emit(*s, Dns(0, c.wakesAt - 1));
    std::this_thread::sleep_for(150ms);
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
  auto cfg = Config();
  cfg.BatchSize = 1;
  auto s = Open(cfg);
  Emit(*s, {Dns(0)});
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  // The flusher is stuck in the upload; Emit must not wait for it, and every
  // one of these offers a wake.
  Emit(*s, Dns(1, 21));
  release.set_value();
  ASSERT_TRUE(server_.WaitForRequests(4, 5s));
  std::this_thread::sleep_for(300ms);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u) << "wakes were multiplied";
  EXPECT_EQ(Gunzip(reqs[0].body), Lines({Dns(0)}));
  EXPECT_EQ(Gunzip(reqs[1].body), spooled);
  EXPECT_EQ(Gunzip(reqs[2].body), Lines(Dns(1, 21)));
  EXPECT_EQ(Gunzip(reqs[3].body), spooled);
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(server_.RequestCount(), 5u) << "the final flush drains once";
}

TEST(TickerTest, TicksKeepTheirPhaseAndNeverPileUp) {
  using T = Ticker::Clock::time_point;
  const T t0{};
  const auto p = 100ms;
  Ticker t(t0, p);
  const struct {
    std::chrono::milliseconds now;
    bool tick;
    std::chrono::milliseconds next;
  } steps[] = {
      {0ms, false, 100ms},     // the first tick is one period away
      {99ms, false, 100ms},    //
      {100ms, true, 200ms},    // on time
      {150ms, false, 200ms},   //
      {730ms, true, 800ms},    // six periods late: one tick, phase kept
      {740ms, false, 800ms},   // the missed ones are gone
      {800ms, true, 900ms},    //
      {1000ms, true, 1100ms},  // a tick exactly on a later tick time
  };
  for (const auto& st : steps) {
    EXPECT_EQ(t.take(t0 + st.now), st.tick) << "at " << st.now.count();
    EXPECT_EQ(t.next(), t0 + st.next) << "at " << st.now.count();
  }
}

TEST_F(CollectorTest, FirstTickComesOnePeriodAfterStart) {
  auto cfg = Config();
  cfg.FlushEvery = 300ms;
  const auto start = steady_clock::now();
  auto s = Open(cfg);
  Emit(*s, {Dns(0)});
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  EXPECT_GE(steady_clock::now() - start, 300ms);
  Emit(*s, {Dns(1)});
  ASSERT_TRUE(server_.WaitForRequests(2, 5s));
  EXPECT_GE(steady_clock::now() - start, 600ms);
  EXPECT_EQ(Gunzip(server_.Requests()[1].body), Lines({Dns(1)}));
}

TEST_F(CollectorTest, TickWithNothingBufferedOnlyDrains) {
  fs::create_directories(spool_);
  Put(spool_ / "1700000000000000000-000042.ndjson", Lines({Dns(9)}));
  auto cfg = Config();
  cfg.FlushEvery = 50ms;
  auto s = Open(cfg);
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  std::this_thread::sleep_for(300ms);  // several more ticks
  EXPECT_EQ(server_.RequestCount(), 1u);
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
      {"spooling off", false, Dns(0, 3), 1, 0, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    Put(spool_ / old, Lines({Dns(9)}));
    const std::size_t before = server_.RequestCount();
    const std::size_t logged = log_->Lines().size();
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
    const auto lines = log_->Lines();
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

// A drain under way when the shutdown comes ends after the file it is
// posting; the rest waits for the next start.
TEST_F(CollectorTest, CloseForShutdownStopsADrainUnderWay) {
  fs::create_directories(spool_);
  const std::string names[] = {"1700000000000000001-000001.ndjson",
                               "1700000000000000002-000001.ndjson",
                               "1700000000000000003-000001.ndjson"};
  for (int i = 0; i < 3; ++i) Put(spool_ / names[i], Lines({Dns(i)}));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.SetHandler([released](const Request&) {
    released.wait();
    return Status(202);
  });
  auto cfg = Config();
  cfg.FlushEvery = 50ms;  // the first tick drains
  auto s = Open(cfg);
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  auto closed =
      std::async(std::launch::async, [&] { return s->CloseForShutdown(); });
  const auto until = steady_clock::now() + 10s;
  while (!CollectorPeer::shuttingDown(*s) && steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout)
      << "Close did not wait for the post under way";
  release.set_value();
  ASSERT_TRUE(closed.get());
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(SpoolNames(), (std::vector<std::string>{names[1], names[2]}));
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
  ASSERT_TRUE(log_->WaitForLines(1, 5s));
  EXPECT_EQ(log_->Lines()[0],
            "collector: encode batch: " + encodeErr.error().message());
  Emit(*s, {Dns(1)});
  ASSERT_TRUE(s->Close());
  const auto reqs = server_.Requests();
  // The failed batch neither reached the spool nor started a drain: the
  // next batch comes first, then the file that was already there.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Gunzip(reqs[0].body), Lines({Dns(1)}));
  EXPECT_EQ(Gunzip(reqs[1].body), Lines({Dns(9)}));
  EXPECT_TRUE(SpoolNames().empty());
  EXPECT_EQ(log_->Lines().size(), 1u);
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
    const std::size_t logged = log_->Lines().size();
    const std::size_t before = server_.RequestCount();
    auto s = Open(Config());  // no wake before Close
    Emit(*s, c.batch);
    ASSERT_TRUE(s->Close()) << c.name;
    EXPECT_EQ(server_.RequestCount(), before) << c.name;
    const auto lines = log_->Lines();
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

  server_.SetHandler([](const Request&) { return Status(202); });
  ASSERT_TRUE(Open(Config())->Close());
  reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(Gunzip(reqs[2].body), Lines({Dns(1)}));
  EXPECT_EQ(Gunzip(reqs[3].body), Lines({Dns(2)}));
  EXPECT_TRUE(SpoolNames().empty());
  EXPECT_TRUE(log_->Lines().empty()) << "the drain logged";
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
  EXPECT_EQ(log_->Lines(),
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
  EXPECT_EQ(log_->Lines(), (std::vector<std::string>{skipped, skipped}));
  EXPECT_EQ(SpoolNames(),
            (std::vector<std::string>{"1700000000000000001-000001.ndjson",
                                      "1700000000000000002-000001.ndjson"}));

  // A trim counts and deletes regular files only: with room for one, the
  // newest batch stays beside the two entries that are not ours.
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
  EXPECT_EQ(Slurp(spool_ / names[2]), Lines({Dns(11)}));
  EXPECT_TRUE(fs::exists(dir_ / "secret.txt"));
}

TEST_F(CollectorTest, SpoolKeepsTheNewestMaxSpoolFiles) {
  server_.SetHandler([](const Request&) { return Status(500); });
  auto cfg = Config();
  cfg.BatchSize = 1;
  cfg.MaxSpool = 3;
  auto s = Open(cfg);
  for (int i = 0; i < 5; ++i) {
    Emit(*s, {Dns(i)});
    ASSERT_TRUE(server_.WaitForRequests(static_cast<std::size_t>(i) + 1, 5s));
  }
  ASSERT_TRUE(s->Close());
  const auto names = SpoolNames();
  ASSERT_EQ(names.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Slurp(spool_ / names[static_cast<std::size_t>(i)]),
              Lines({Dns(i + 2)}))
        << "file " << i;
  }
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) {
    EXPECT_EQ(l,
              "collector: send 1 events failed (ingest returned HTTP 500); "
              "spooling");
  }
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
  EXPECT_EQ(log_->Lines(),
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
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          "collector: write spool " + spool_.string() +
          R"(/\d{19}-\d{6}\.ndjson: open .*: no such file or directory)")))
      << lines[1];
  EXPECT_FALSE(fs::exists(spool_)) << "the spool dir was made again";
}

// A write that fails half way (here the file size limit) must leave no file
// behind that a later drain would send cut short. Runs in a child process so
// that the limit stays there.
TEST_F(CollectorTest, FailedSpoolWriteLeavesNoPartialFile) {
  server_.Stop();  // no threads in this process while it forks
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/";
  fs::create_directories(spool_);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDERR_FILENO);
    base::DefaultLogger().SetOutput(nullptr);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    CollectorConfig cfg;
    cfg.URL = url;
    cfg.Key = "k";
    cfg.SpoolDir = spool_.string();
    cfg.FlushEvery = std::chrono::hours(1);
    auto s = NewCollector(cfg);
    if (!s) ::_exit(2);
    for (int i = 0; i < 10; ++i) (void)(*s)->Emit(Dns(i));
    (void)(*s)->Close();
    ::_exit(0);
  }
  ::close(out[1]);
  std::string childLog;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) childLog.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childLog;

  EXPECT_TRUE(SpoolNames().empty()) << "left behind: " << SpoolNames()[0];
  EXPECT_TRUE(std::regex_search(
      childLog,
      std::regex("collector: write spool " + spool_.string() +
                 R"(/\d{19}-\d{6}\.ndjson: write .*: file too large)")))
      << childLog;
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
  ASSERT_EQ(log_->Lines().size(), 1u);
  EXPECT_TRUE(log_->Lines()[0].starts_with("collector: send 1 events failed"))
      << log_->Lines()[0];
  EXPECT_NE(log_->Lines()[0].find("certificate"), std::string::npos)
      << log_->Lines()[0];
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
    cfg.Timeout = 300ms;
    auto s = Open(cfg);
    Emit(*s, {Dns(0)});
    ASSERT_TRUE(s->Close()) << url;
  }
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Bearer " + key);
  EXPECT_EQ(log_->Lines().size(), std::size(failing));
  for (const auto& line : log_->Lines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
  EXPECT_EQ(SpoolNames().size(), std::size(failing));
  for (const auto& name : SpoolNames()) {
    EXPECT_EQ(Slurp(spool_ / name).find(key), std::string::npos) << name;
  }
  hang.Stop();
}

}  // namespace
}  // namespace sorix::sink
