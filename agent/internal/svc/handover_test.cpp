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

TEST(HandoverTest, SendReturnsOnlyOnceTaken) {
  Handover<int> h;
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    EXPECT_TRUE(h.Send(7));
    sent = true;
  });
  // Nothing holds the value, so the sender must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent);
  EXPECT_EQ(h.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(HandoverTest, ValuesArriveInOrderFromOneSender) {
  Handover<int> h;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) h.Send(i);
  });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(h.Receive(), i);
  sender.join();
}

TEST(HandoverTest, StopEndsAWaitingReceive) {
  Handover<int> h;
  std::stop_source stop;
  auto got = std::async(std::launch::async,
                        [&] { return h.Receive(stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(got.get(), std::nullopt);
}

TEST(HandoverTest, StoppedSendWithdrawsItsValue) {
  Handover<int> h;
  std::stop_source stop;
  auto sent = std::async(std::launch::async,
                         [&] { return h.Send(1, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  EXPECT_FALSE(sent.get());

  // The withdrawn value is gone and later hand-overs still complete.
  for (int v : {2, 3}) {
    std::stop_source giveUp;
    auto later = std::async(std::launch::async,
                            [&] { return h.Send(v, giveUp.get_token()); });
    EXPECT_EQ(h.Receive(), v);
    if (later.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      giveUp.request_stop();
      ADD_FAILURE() << "Send(" << v << ") never saw its value taken";
    }
    later.get();
  }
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
  struct progress {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
  };
  auto p = std::make_shared<progress>();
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
