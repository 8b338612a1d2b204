#include "agent/internal/sink/collector/ticker.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sorix::sink {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace sorix::sink
