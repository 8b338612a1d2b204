#include "agent/internal/base/clock.h"

namespace sorix::base {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::condition_variable& cv,
                 std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

Clock& RealClock() {
  static Clock* clock = new SystemClock();  // never destroyed: threads may
  return *clock;                            // wait on it until the process ends
}

}  // namespace sorix::base
