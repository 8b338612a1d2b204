// The program's steady time as a seam: the collector's ticker and upload
// deadlines and the service's stop limit read it and wait on it, so that
// tests can run those rules on a clock they move by hand (fake_clock.h).
#ifndef SORIX_AGENT_INTERNAL_BASE_CLOCK_H_
#define SORIX_AGENT_INTERNAL_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace sorix::base {

// Safe to use from several threads.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;

  // Waits on `cv`, whose mutex `lock` holds, until `ready()` is true or the
  // clock has reached `deadline`, and gives ready(); as cv.wait_until with a
  // predicate, a notify of `cv` makes it ask `ready` again. `ready` is
  // called with the mutex held. `cv` and its mutex must outlive the call.
  virtual bool WaitUntil(std::condition_variable& cv,
                         std::unique_lock<std::mutex>& lock, TimePoint deadline,
                         const std::function<bool()>& ready) = 0;
};

// std::chrono::steady_clock. Lives until the process ends.
Clock& RealClock();

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_CLOCK_H_
