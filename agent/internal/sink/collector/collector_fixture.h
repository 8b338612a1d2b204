// What the collector sink's tests share: numbered records and their lines,
// a scripted HTTP client, and a fixture with a temporary directory, a
// loopback ingest server and the log captured.
#ifndef SORIX_AGENT_INTERNAL_SINK_COLLECTOR_COLLECTOR_FIXTURE_H_
#define SORIX_AGENT_INTERNAL_SINK_COLLECTOR_COLLECTOR_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/clock.h"
#include "agent/internal/base/fake_clock.h"
#include "agent/internal/base/log_capture.h"
#include "agent/internal/sink/collector/collector.h"
#include "agent/internal/sink/collector/collector_test_helper.h"
#include "agent/internal/sink/jsonline/jsonline.h"
#include "tests/gunzip.h"
#include "tests/ingest_server.h"

namespace sorix::sink::collectortest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Gunzip;
using testing::IngestServer;
using testing::Reply;
using testing::Request;

inline event::Event Dns(int i) {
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

inline std::vector<event::Event> Dns(int from, int to) {
  std::vector<event::Event> evs;
  for (int i = from; i < to; ++i) evs.push_back(Dns(i));
  return evs;
}

inline std::string Lines(const std::vector<event::Event>& evs) {
  std::string out;
  for (const auto& ev : evs) EXPECT_TRUE(AppendJSONLine(out, ev));
  return out;
}

inline std::size_t LineCount(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Put(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Every entry of `dir` by name, sorted; directories end in "/".
inline std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string() +
                    (fs::is_directory(e.symlink_status()) ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline Reply Status(int code) {
  Reply r;
  r.status = code;
  return r;
}

// A client that answers from a script and notes every call it gets, with
// the time of `clock` when one is given (else of the steady clock).
class ScriptedClient : public HttpClient {
 public:
  struct Call {
    std::string what;  // "connect" or "post"
    std::string body;  // a post's body, inflated
    base::Clock::TimePoint deadline;
    base::Clock::TimePoint at;  // when the call came
  };

  explicit ScriptedClient(base::FakeClock* clock = nullptr) : clock_(clock) {}

  // Each call takes the next answer of its kind; an empty script answers
  // 202 to posts and lets every connection through.
  std::deque<base::Result<int>> posts;
  std::deque<base::Result<void>> connects;
  // How long a connection check takes: the clock is moved on by it.
  std::chrono::milliseconds connectTime{0};
  // When set, answers every post from its inflated body instead of `posts`.
  std::function<base::Result<int>(const std::string& body)> answer;

  base::Result<int> Post(const std::string&, std::span<const HttpHeader>,
                         std::string_view body,
                         base::Clock::TimePoint deadline) override {
    std::string inflated = Gunzip(std::string(body));
    if (answer) {
      auto r = answer(inflated);
      std::deque<base::Result<int>> none;
      (void)Answer("post", std::move(inflated), deadline, none,
                   base::Result<int>(202));
      return r;
    }
    return Answer("post", std::move(inflated), deadline, posts,
                  base::Result<int>(202));
  }
  base::Result<void> Connect(const std::string&,
                             base::Clock::TimePoint deadline) override {
    if (clock_ != nullptr) clock_->Advance(connectTime);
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
  R Answer(const char* what, std::string body, base::Clock::TimePoint deadline,
           std::deque<R>& script, R otherwise) {
    const auto at = clock_ != nullptr ? clock_->Now() : base::RealClock().Now();
    std::lock_guard lock(mu_);
    calls_.push_back({what, std::move(body), deadline, at});
    cv_.notify_all();
    if (script.empty()) return otherwise;
    R r = std::move(script.front());
    script.pop_front();
    return r;
  }

  base::FakeClock* const clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sorix-collector-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    spool_ = dir_ / "spool";
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    server_.Stop();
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
  base::LogCapture log_;
  IngestServer server_;
};

}  // namespace sorix::sink::collectortest

#endif  // SORIX_AGENT_INTERNAL_SINK_COLLECTOR_COLLECTOR_FIXTURE_H_
