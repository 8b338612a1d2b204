#include "agent/internal/etw/sim/pacing_sim.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/fake_clock.h"

namespace sorix::etw {
namespace {

using namespace std::chrono_literals;

Record Numbered(std::uint32_t n) {
  Record r;
  r.provider = "P";
  r.pid = n;
  return r;
}

// What a Pacer has handed on, as the thread feeding it sees it.
class Delivered {
 public:
  bool Take(Record r) {
    std::lock_guard lock(mu_);
    pids_.push_back(r.pid);
    return refuseAfter_ == 0 || pids_.size() < refuseAfter_;
  }
  std::vector<std::uint32_t> Pids() {
    std::lock_guard lock(mu_);
    return pids_;
  }
  std::size_t Count() { return Pids().size(); }
  // The Nth record taken, and every one after it, is refused.
  void RefuseFrom(std::size_t n) { refuseAfter_ = n; }

 private:
  std::mutex mu_;
  std::vector<std::uint32_t> pids_;
  std::size_t refuseAfter_ = 0;
};

std::vector<std::uint32_t> OneTo(std::uint32_t n) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

TEST(Pacer, BurstSize) {
  const struct {
    std::uint64_t rate, burst;
  } cases[] = {{0, 1},     {1, 1},        {10, 10},          {149, 149},
               {150, 150}, {20'000, 150}, {kMaxSimRate, 150}};
  for (const auto& c : cases) {
    EXPECT_EQ(Pacer::BurstSize(c.rate), c.burst) << "rate " << c.rate;
  }
}

// Feeds `records` numbered records through a Pacer at `rate` on a thread
// of its own, on a fake clock; each step moves the clock to `at` after the
// Pacer's start and expects `delivered` records handed on once the feeding
// thread sleeps again (or, at the last step, has finished).
TEST(Pacer, HandsOnBurstsWhenTheirLastRecordIsDue) {
  struct Step {
    std::chrono::nanoseconds at;
    std::size_t delivered;
  };
  const struct {
    const char* name;
    std::uint64_t rate;
    std::uint32_t records;
    std::vector<Step> steps;
  } cases[] = {
      {"buffers at 20k a second, the last one part full",
       20'000,
       320,
       {{7'499'999ns, 0},
        {7'500'000ns, 150},
        {14'999'999ns, 150},
        {15ms, 300},
        {15'999'999ns, 300},
        {16ms, 320}}},
      {"a second's worth at a low rate",
       10,
       25,
       {{999ms, 0},
        {1s, 10},
        {1999ms, 10},
        {2s, 20},
        {2499ms, 20},
        {2500ms, 25}}},
      {"bursts that fell due meanwhile follow at once",
       20'000,
       600,
       {{1ms, 0}, {22'500'000ns, 450}, {1s, 600}}},
      {"a trace that ends on a full burst",
       1'000,
       300,
       {{150ms, 150}, {300ms, 300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Delivered got;
    std::stop_source stop;  // only for a broken Pacer: ends the test
    Pacer pacer(
        c.rate, stop.get_token(), [&](Record r) { return got.Take(r); }, clock);
    bool ok = true;
    std::atomic<bool> done = false;
    std::thread feed([&] {
      for (std::uint32_t i = 1; i <= c.records; ++i) {
        ok = pacer.Add(Numbered(i)) && ok;
      }
      ok = pacer.Finish() && ok;
      done = true;
    });
    // The first burst is due after the start: the thread sleeps first.
    ASSERT_TRUE(clock.WaitForSleep(0));
    std::chrono::nanoseconds now{0};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const std::uint64_t sleeps = clock.Sleeps();
      clock.Advance(s.at - now);
      now = s.at;
      if (i + 1 == c.steps.size()) break;  // the thread finishes
      // Moved on but not to its deadline, the feeding thread sleeps again;
      // past it, it hands the burst on and sleeps on the next one.
      ASSERT_TRUE(clock.WaitForSleep(sleeps)) << "step " << i;
      EXPECT_EQ(got.Count(), s.delivered) << "step " << i;
    }
    // The last step is the last burst's due time: the thread ends on its own.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(done) << "still waiting after the last step";
    stop.request_stop();
    feed.join();
    EXPECT_EQ(ok, done.load());
    EXPECT_EQ(got.Pids(), OneTo(c.records));
  }
}

TEST(Pacer, UnpacedHandsOnEachRecordAtOnce) {
  base::FakeClock clock;
  Delivered got;
  Pacer pacer(
      0, std::stop_token(), [&](Record r) { return got.Take(r); }, clock);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pacer.Add(Numbered(i)));
    EXPECT_EQ(got.Count(), i);
  }
  EXPECT_TRUE(pacer.Finish());
  EXPECT_EQ(got.Pids(), OneTo(3));
  EXPECT_EQ(clock.Sleeps(), 0u);
}

TEST(Pacer, StopEndsTheWaitAndHandsNothingOn) {
  base::FakeClock clock;
  Delivered got;
  std::stop_source stop;
  Pacer pacer(
      1, stop.get_token(), [&](Record r) { return got.Take(r); }, clock);
  bool added = true;
  std::thread feed([&] { added = pacer.Add(Numbered(1)); });
  ASSERT_TRUE(clock.WaitForSleep(0));
  stop.request_stop();
  feed.join();
  EXPECT_FALSE(added);
  EXPECT_EQ(got.Count(), 0u);
  // Stopped already: no wait at all.
  EXPECT_FALSE(pacer.Finish());
  EXPECT_EQ(got.Count(), 0u);
}

TEST(Pacer, ARefusedRecordEndsTheBurst) {
  base::FakeClock clock;
  Delivered got;
  got.RefuseFrom(3);
  Pacer pacer(
      10, std::stop_token(), [&](Record r) { return got.Take(r); }, clock);
  clock.Advance(1s);  // the first burst is due as it fills
  bool ok = true;
  for (std::uint32_t i = 1; i <= 10 && ok; ++i) ok = pacer.Add(Numbered(i));
  EXPECT_FALSE(ok);
  EXPECT_EQ(got.Pids(), OneTo(3));
}

TEST(ParseSimRate, Values) {
  const struct {
    const char* value;
    std::uint64_t rate;  // when valid
    bool valid;
  } cases[] = {
      {nullptr, 0, true},
      {"", 0, true},
      {"20000", 20'000, true},
      {"1", 1, true},
      {"1000000000", kMaxSimRate, true},
      {"0", 0, false},
      {"1000000001", 0, false},
      {"-5", 0, false},
      {"20k", 0, false},
      {" 20000", 0, false},
      {"20000 ", 0, false},
      {"99999999999999999999999", 0, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.value ? c.value : "(unset)";
    const auto got = ParseSimRate(c.value);
    ASSERT_EQ(got.has_value(), c.valid) << name;
    if (c.valid) {
      EXPECT_EQ(*got, c.rate) << name;
    } else {
      EXPECT_EQ(got.error().message(),
                "SORIX_SIM_RATE: \"" + std::string(c.value) +
                    "\" is not a number of events a second from 1 to "
                    "1000000000")
          << name;
    }
  }
}

TEST(NameStandInThread, NamesTheCallingThread) {
  char name[16] = {};
  std::thread t([&] {
    NameStandInThread();
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
  });
  t.join();
  EXPECT_STREQ(name, "sorix-sim");
}

}  // namespace
}  // namespace sorix::etw
