// The flusher's periodic tick. Ticks fall at start + k * period; a tick that
// nobody takes stays pending, and ticks falling while one is pending are
// dropped, so a flusher that was busy for several periods gets one tick
// afterwards, not a burst. Taking a tick keeps the phase. Not thread-safe.
#ifndef SORIX_AGENT_INTERNAL_SINK_COLLECTOR_TICKER_H_
#define SORIX_AGENT_INTERNAL_SINK_COLLECTOR_TICKER_H_

#include <chrono>

namespace sorix::sink {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive. The first tick falls one period after start.
  Ticker(Clock::time_point start, Clock::duration period)
      : period_(period), next_(start + period) {}

  // When the pending tick falls (or fell).
  Clock::time_point next() const { return next_; }

  // Takes the pending tick if it has fallen by `now`; the next one is then
  // the first tick time after `now`.
  bool take(Clock::time_point now) {
    if (now < next_) return false;
    next_ += period_ * ((now - next_) / period_ + 1);
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_COLLECTOR_TICKER_H_
