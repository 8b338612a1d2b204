// Delivery of a replayed trace at a set rate, the way ETW hands a real-time
// consumer its events: not one by one as they are logged, but a buffer at a
// time, once the buffer is full or its flush period (1 s) has passed. The
// stand-in's processing threads put each record of a trace through a Pacer
// when SORIX_SIM_RATE is set, so that benchmarks can run the agent at a
// host's event rate instead of as fast as it can take a trace.
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_PACING_SIM_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_PACING_SIM_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "agent/internal/base/clock.h"
#include "agent/internal/base/error.h"
#include "agent/internal/etw/record.h"

namespace sorix::etw {

// The events of one burst: about what one 64 KiB ETW buffer holds of the
// events the agent takes (bench/gen_trace's mix averages some 450 bytes an
// event in its .etl form).
inline constexpr std::uint64_t kPacedBurst = 150;

// The highest rate there is: far beyond what the agent can take.
inline constexpr std::uint64_t kMaxSimRate = 1'000'000'000;

// Holds records back and hands them on in bursts of kPacedBurst records
// (or one second's worth, when the rate is lower), each burst once the
// clock has reached the moment its last record would have been logged at
// `rate` records a second, counted from the Pacer's construction. A burst
// that falls due while the one before is still being handed on follows at
// once: a slow consumer is caught up with, never slowed further.
//
// Used by one thread; `clock` and what `deliver` uses must outlive it.
class Pacer {
 public:
  // `rate`: records a second, at most kMaxSimRate; 0 hands every record on at
  // once, unpaced. `deliver` gives false when processing must end.
  Pacer(std::uint64_t rate, std::stop_token stop,
        std::function<bool(Record)> deliver,
        base::Clock& clock = base::RealClock());

  // Takes the next record of the trace. False when processing must end:
  // `deliver` gave false, or a stop was requested while waiting.
  bool Add(Record r);

  // The end of the trace: hands on the records held, when they fall due.
  // False as for Add.
  bool Finish();

  // The records in a burst at this rate: kPacedBurst, or `rate` when that
  // is fewer (a buffer that does not fill is flushed after a second).
  static std::uint64_t BurstSize(std::uint64_t rate);

 private:
  bool Release();

  const std::uint64_t rate_;
  const std::uint64_t burst_;
  std::stop_token stop_;
  std::function<bool(Record)> deliver_;
  base::Clock& clock_;
  const base::Clock::TimePoint start_;
  std::uint64_t released_ = 0;  // records handed on so far
  std::vector<Record> held_;

  std::mutex mu_;  // for waiting on clock_ only
  std::condition_variable cv_;
};

// SORIX_SIM_RATE's value: a whole number of events a second, 1 to
// kMaxSimRate; nullptr or "" is 0, unpaced. Anything else is an error that
// names the variable and the value.
base::Result<std::uint64_t> ParseSimRate(const char* value);

// Names the calling thread as one of the stand-in's ("sorix-sim"), so that
// a benchmark reading the process's threads can leave the stand-in's out.
void NameStandInThread();

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_PACING_SIM_H_
