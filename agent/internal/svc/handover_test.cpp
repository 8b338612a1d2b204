#include "agent/internal/svc/handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sorix::svc {
namespace {

// Bounds a wait that only a fault makes long.
constexpr auto kLimit = std::chrono::seconds(20);

// How often the hand-over under test has let go of its lock. A call that is
// still pending lets go of the lock only to wait, so once a lone pending
// call has let go of it, that call is asleep: a test can act on a waiting
// Send or Receive without hoping that a sleep was long enough.
struct LockWatch {
  std::mutex mu;
  std::condition_variable cv;
  int unlocks = 0;

  // False at the time limit.
  bool SawUnlocks(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLimit, [&] { return unlocks >= n; });
  }
};

// The mutex of a watched hand-over; it reports to the test's LockWatch.
class WatchedMutex {
 public:
  static inline LockWatch* watch = nullptr;

  void lock() { mu_.lock(); }
  void unlock() {
    mu_.unlock();
    std::lock_guard lock(watch->mu);
    ++watch->unlocks;
    watch->cv.notify_all();
  }

 private:
  std::mutex mu_;
};

using WatchedHandover = Handover<int, WatchedMutex>;

class HandoverWaitTest : public testing::Test {
 protected:
  void SetUp() override { WatchedMutex::watch = &watch_; }
  void TearDown() override { WatchedMutex::watch = nullptr; }

  LockWatch watch_;
};

TEST_F(HandoverWaitTest, SendReturnsOnlyOnceTaken) {
  WatchedHandover h;
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    EXPECT_TRUE(h.Send(7));
    sent = true;
  });
  // The sender waits with its value in the slot; nothing has taken it, so
  // the sender must not have returned.
  ASSERT_TRUE(watch_.SawUnlocks(1)) << "Send never waited";
  EXPECT_FALSE(sent);
  EXPECT_EQ(h.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST_F(HandoverWaitTest, WaitingReceiveTakesALaterSend) {
  WatchedHandover h;
  auto got = std::async(std::launch::async, [&] { return h.Receive(); });
  ASSERT_TRUE(watch_.SawUnlocks(1)) << "Receive never waited";
  EXPECT_TRUE(h.Send(4));
  EXPECT_EQ(got.get(), 4);
}

TEST_F(HandoverWaitTest, StopEndsAWaitingReceive) {
  WatchedHandover h;
  std::stop_source stop;
  auto got = std::async(std::launch::async,
                        [&] { return h.Receive(stop.get_token()); });
  ASSERT_TRUE(watch_.SawUnlocks(1)) << "Receive never waited";
  stop.request_stop();
  if (got.wait_for(kLimit) != std::future_status::ready) {
    ADD_FAILURE() << "a waiting Receive did not end at its stop";
    h.Send(0);  // lets the receiver go, so the test ends
  }
  EXPECT_EQ(got.get(), std::nullopt);
}

TEST_F(HandoverWaitTest, StoppedSendWithdrawsItsValue) {
  WatchedHandover h;
  std::stop_source stop;
  auto sent = std::async(std::launch::async,
                         [&] { return h.Send(1, stop.get_token()); });
  // The sender waits with 1 in the slot when the stop comes.
  ASSERT_TRUE(watch_.SawUnlocks(1)) << "Send never waited";
  stop.request_stop();
  if (sent.wait_for(kLimit) != std::future_status::ready) {
    ADD_FAILURE() << "a waiting Send did not end at its stop";
    h.Receive();  // lets the sender go, so the test ends
  }
  EXPECT_FALSE(sent.get());

  // The withdrawn value is gone and later hand-overs still complete.
  for (int v : {2, 3}) {
    std::stop_source giveUp;
    auto later = std::async(std::launch::async,
                            [&] { return h.Send(v, giveUp.get_token()); });
    EXPECT_EQ(h.Receive(), v);
    if (later.wait_for(kLimit) != std::future_status::ready) {
      giveUp.request_stop();
      ADD_FAILURE() << "Send(" << v << ") never saw its value taken";
    }
    later.get();
  }
}

TEST(HandoverTest, ValuesArriveInOrderFromOneSender) {
  Handover<int> h;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) h.Send(i);
  });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(h.Receive(), i);
  sender.join();
}

TEST(HandoverTest, SendWithStopAlreadyRequestedGivesFalse) {
  Handover<int> h;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(h.Send(1, stop.get_token()));
  std::stop_source none;
  none.request_stop();
  EXPECT_EQ(h.Receive(none.get_token()), std::nullopt);
}

// A stop that comes while a receive is waking up for it must still end the
// receive: this is how Execute learns that the capture has ended. The C++
// library of one toolchain could lose the wake-up that ends a stop
// callback's removal there, so the waiting thread hung for good. The rounds
// run on a thread of their own so that a hang fails the test instead of
// holding up the run.
TEST(HandoverTest, StopRacingAReceiveAlwaysEndsIt) {
  constexpr int kRounds = 1000;
  struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
  };
  auto p = std::make_shared<Progress>();
  std::thread([p] {
    for (int i = 0; i < kRounds; ++i) {
      Handover<int> h;
      std::stop_source stop;
      std::thread stopper([&] { stop.request_stop(); });
      EXPECT_EQ(h.Receive(stop.get_token()), std::nullopt);
      stopper.join();
      std::lock_guard lock(p->mu);
      ++p->done;
      p->cv.notify_all();
    }
  }).detach();
  std::unique_lock lock(p->mu);
  for (int seen = -1; p->done < kRounds;) {
    seen = p->done;
    if (!p->cv.wait_for(lock, std::chrono::seconds(20),
                        [&] { return p->done != seen; })) {
      FAIL() << "a receive still waits after its stop, in round " << seen;
    }
  }
}

}  // namespace
}  // namespace sorix::svc
