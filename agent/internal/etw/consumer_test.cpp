// The consumer's lifecycle over scripted traces: what every platform's
// traces go through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/etw/facility.h"

namespace sorix::etw {
namespace {

using namespace std::chrono_literals;

class NamedSession : public Session {
 public:
  explicit NamedSession(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  base::Result<void> Enable(const Provider&) override { return {}; }
  base::Result<void> Stop() override { return {}; }
  base::Result<Losses> Lost() override { return Losses{}; }
  std::vector<Provider> Enabled() const override { return {}; }

 private:
  std::string name_;
};

// A trace whose processing runs `script`, then, unless it ended by itself,
// waits until it is closed.
struct ScriptedTrace : Trace {
  std::function<std::optional<base::Error>(TraceOutput&)> script;
  bool waitForClose = false;
  std::atomic<int>* closes = nullptr;
  std::stop_source closed;

  std::optional<base::Error> Process(TraceOutput& out) override {
    auto err = script ? script(out) : std::nullopt;
    if (waitForClose) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, closed.get_token(), [] { return false; });
    }
    return err;
  }
  void Close() override {
    closes->fetch_add(1);
    closed.request_stop();
  }
};

// Opens a ScriptedTrace per session name, or fails for names not set up.
class ScriptedFacility : public Facility {
 public:
  base::Result<Provider> ParseProvider(std::string_view) override {
    return base::Fail("not used");
  }
  std::unique_ptr<Session> NewSession(std::string name) override {
    return std::make_unique<NamedSession>(std::move(name));
  }
  base::Result<std::unique_ptr<Trace>> OpenTrace(Session& s) override {
    auto it = traces.find(s.name());
    if (it == traces.end()) return base::Fail(base::Error("no such trace", 7));
    auto t = std::make_unique<ScriptedTrace>(it->second);
    t->closes = &closes;
    return std::unique_ptr<Trace>(std::move(t));
  }
  base::Result<std::unique_ptr<MachineLock>> LockMachine() override {
    return std::unique_ptr<MachineLock>();
  }

  std::map<std::string, ScriptedTrace> traces;
  std::atomic<int> closes{0};
};

Record Rec(std::uint32_t pid) {
  Record r;
  r.pid = pid;
  return r;
}

std::vector<std::uint32_t> Drain(RecordQueue& q) {
  std::vector<std::uint32_t> out;
  while (auto r = q.pop()) out.push_back(r->pid);
  return out;
}

// Traces that end by themselves close the queue once the last has ended;
// what ended a trace, an error it gave back or an exception it let out,
// becomes the last error, as do problems it noted on the way.
TEST(Consumer, TracesEndingByThemselvesCloseTheQueue) {
  const struct {
    const char* name;
    std::function<std::optional<base::Error>(TraceOutput&)> script;
    std::optional<std::string> lastError;
  } cases[] = {
      {"clean end",
       [](TraceOutput& out) -> std::optional<base::Error> {
         out.Deliver(Rec(1));
         return std::nullopt;
       },
       std::nullopt},
      {"noted problem",
       [](TraceOutput& out) -> std::optional<base::Error> {
         out.Note(base::Error("event 4 undecodable"));
         out.Deliver(Rec(1));
         return std::nullopt;
       },
       "event 4 undecodable"},
      {"error at the end",
       [](TraceOutput& out) -> std::optional<base::Error> {
         out.Deliver(Rec(1));
         return base::Error("failed to process trace A: gone");
       },
       "failed to process trace A: gone"},
      {"exception",
       [](TraceOutput& out) -> std::optional<base::Error> {
         out.Deliver(Rec(1));
         throw std::runtime_error("bad_alloc, say");
       },
       "etw: trace processing: bad_alloc, say"},
  };
  for (const auto& c : cases) {
    ScriptedFacility f;
    f.traces["A"].script = c.script;
    f.traces["B"].script = [](TraceOutput& out) -> std::optional<base::Error> {
      out.Deliver(Rec(1));
      return std::nullopt;
    };
    NamedSession a("A"), b("B");
    auto con = f.NewConsumer();
    con->Attach(a);
    con->Attach(b);
    ASSERT_TRUE(con->Start()) << c.name;
    EXPECT_EQ(Drain(con->Records()), (std::vector<std::uint32_t>{1, 1}))
        << c.name;
    auto last = con->LastError();
    EXPECT_EQ(last ? std::optional(last->message()) : std::nullopt, c.lastError)
        << c.name;
    con->Stop();
    EXPECT_EQ(f.closes, 2) << c.name << ": each trace closed once";
  }
}

TEST(Consumer, OpenFailureNamesTheTraceAndStartsNothing) {
  ScriptedFacility f;
  f.traces["A"].waitForClose = true;
  NamedSession a("A"), missing("Missing");
  auto con = f.NewConsumer();
  con->Attach(a);
  con->Attach(missing);
  auto r = con->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to open trace Missing: no such trace");
  EXPECT_EQ(r.error().code(), 7);
  con->Stop();
  EXPECT_FALSE(con->Records().pop());
  EXPECT_EQ(f.closes, 0) << "nothing was processing";
  EXPECT_FALSE(con->Start()) << "a stopped consumer does not start";
}

// A trace that does not end within Stop's wait is closed, and a record
// still waiting for room is dropped rather than waited for.
TEST(Consumer, StopClosesWhatDidNotEndAndGivesUpOnAFullQueue) {
  ScriptedFacility f;
  std::atomic<bool> refused{false};
  f.traces["A"].script = [&](TraceOutput& out) -> std::optional<base::Error> {
    for (std::uint32_t i = 0; i <= kRecordQueueCapacity; ++i) {
      if (!out.Deliver(Rec(i))) {
        refused = true;
        break;
      }
    }
    return std::nullopt;
  };
  f.traces["A"].waitForClose = true;
  NamedSession a("A");
  auto con = f.NewConsumer();
  con->Attach(a);
  ASSERT_TRUE(con->Start());
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (con->Records().Waiting() != 1 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  ASSERT_EQ(con->Records().Waiting(), 1u) << "the trace never filled the queue";
  auto stopped = std::async(std::launch::async, [&] { con->Stop(10ms); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(refused);
  EXPECT_EQ(f.closes, 1);
  EXPECT_EQ(Drain(con->Records()).size(), kRecordQueueCapacity);
}

}  // namespace
}  // namespace sorix::etw
