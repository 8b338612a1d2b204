// A clock for tests that moves only when the test moves it. Waits on it end
// when Advance takes the time past their deadline (or when their condition
// variable is notified), never by themselves, so tests of the rules of time
// take no time. It also tells a test when a thread has gone to sleep on it,
// which is how a test knows that, say, the collector's flusher is idle.
#ifndef SORIX_AGENT_INTERNAL_BASE_FAKE_CLOCK_H_
#define SORIX_AGENT_INTERNAL_BASE_FAKE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "agent/internal/base/clock.h"

namespace sorix::base {

// Every method may be called from any thread.
class FakeClock final : public Clock {
 public:
  // Starts at the real clock's time, so that a deadline taken from it and
  // handed to something that keeps real time (an HTTP client) is not
  // already past.
  FakeClock() : now_(std::chrono::steady_clock::now()) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Moves the time on by `d` and wakes every wait so that it looks at its
  // deadline again.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<waiter*> woken;
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      for (waiter* w : waiters_) {
        ++w->notifying;
        woken.push_back(w);
      }
    }
    // With the waiter's mutex held, so that a wait that has just found its
    // deadline ahead cannot miss the notify before it sleeps. mu_ is not
    // held here: a waiter takes mu_ while it holds its own mutex.
    for (waiter* w : woken) {
      std::lock_guard lock(*w->mu);
      w->cv->notify_all();
    }
    {
      std::lock_guard lock(mu_);
      for (waiter* w : woken) --w->notifying;
    }
    changed_.notify_all();
  }

  // How many threads sleep in WaitUntil now.
  std::size_t Sleeping() {
    std::lock_guard lock(mu_);
    return sleeping_;
  }

  // How many times a wait has gone to sleep so far. A thread that sleeps
  // again after it was woken counts again.
  std::uint64_t Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  // Waits, in real time and for a generous while at most (so that a broken
  // test fails rather than hangs), until a wait has gone to sleep for more
  // than `after` times in all and some thread sleeps now. Gives false when
  // that never happens.
  bool WaitForSleep(std::uint64_t after) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return sleeps_ > after && sleeping_ > 0; });
  }

  bool WaitUntil(std::condition_variable& cv,
                 std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& ready) override {
    waiter w{&cv, lock.mutex()};
    {
      std::lock_guard guard(mu_);
      waiters_.push_back(&w);
    }
    while (!ready()) {
      {
        std::lock_guard guard(mu_);
        if (now_ >= deadline) break;
        ++sleeping_;
        ++sleeps_;
      }
      changed_.notify_all();
      cv.wait(lock);
      std::lock_guard guard(mu_);
      --sleeping_;
    }
    // An Advance that is notifying this wait uses `cv` and its mutex until
    // it is done: wait for it, with that mutex released, before leaving.
    lock.unlock();
    {
      std::unique_lock guard(mu_);
      waiters_.remove(&w);
      changed_.wait(guard, [&] { return w.notifying == 0; });
    }
    lock.lock();
    return ready();
  }

 private:
  struct waiter {
    std::condition_variable* cv;
    std::mutex* mu;
    int notifying = 0;  // Advance calls notifying it; guarded by mu_
  };

  std::mutex mu_;
  std::condition_variable changed_;  // time, sleepers or notifying changed
  TimePoint now_;                    // guarded by mu_
  std::list<waiter*> waiters_;       // guarded by mu_
  std::size_t sleeping_ = 0;         // guarded by mu_
  std::uint64_t sleeps_ = 0;         // guarded by mu_
};

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_FAKE_CLOCK_H_
