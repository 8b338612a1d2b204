#include "agent/internal/base/queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace sorix::base {
namespace {

// Waits until `n` threads are blocked in q's push or pop; false after a
// limit that only a broken queue reaches.
template <typename T>
bool WaitForWaiters(const Queue<T>& q, std::size_t n) {
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (q.Waiting() != n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Queue, KeepsOrderThroughBackPressureAndDrainsAfterClose) {
  Queue<int> q(4);
  constexpr int kItems = 10000;
  std::jthread producer([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.push(i));
    q.close();
  });
  std::vector<int> got;
  while (auto v = q.pop()) got.push_back(*v);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i) << "at " << i;
}

// Producers that find the queue full sleep until it has drained to half;
// with several producers and consumers on a small queue, every wake-up must
// still come: a lost one hangs the test, a lost item fails it.
TEST(Queue, ManyProducersAndConsumersGetEveryItemThroughOnce) {
  for (const std::size_t capacity : {1, 2, 3, 8}) {
    Queue<int> q(capacity);
    constexpr int kProducers = 3;
    constexpr int kEach = 3000;
    std::vector<std::vector<int>> got(2);
    {
      std::vector<std::jthread> consumers;
      for (auto& mine : got) {
        consumers.emplace_back([&q, &mine] {
          while (auto v = q.pop()) mine.push_back(*v);
        });
      }
      {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
          producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.push(p * kEach + i));
          });
        }
      }
      q.close();
    }
    std::vector<int> all;
    for (const auto& mine : got) {
      // Each consumer sees each producer's items in the order pushed.
      std::vector<int> last(kProducers, -1);
      for (const int v : mine) {
        ASSERT_GT(v, last[v / kEach]) << "capacity " << capacity;
        last[v / kEach] = v;
      }
      all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t{kProducers * kEach})
        << "capacity " << capacity;
    for (int i = 0; i < kProducers * kEach; ++i) {
      ASSERT_EQ(all[i], i) << "capacity " << capacity;
    }
  }
}

// Items that own memory, queued and taken in steps that wrap the queue's
// ring of slots around its end, fill it and empty it: each comes out whole,
// once, in order.
TEST(Queue, KeepsOrderWhenItsStorageWraps) {
  Queue<std::string> q(64);
  auto item = [](int i) { return std::to_string(i) + std::string(40, 'x'); };
  int pushed = 0;
  int popped = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(q.push(item(pushed++)));
  };
  auto pop = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::optional<std::string> got = q.pop();
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(*got, item(popped++));
    }
  };
  for (const auto& [in, out] :
       {std::pair{10, 6}, {10, 4}, {20, 25}, {40, 9}, {13, 49}, {64, 64}}) {
    push(in);
    pop(out);
  }
  q.close();
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(pushed, popped);
}

// Items still queued when the queue goes are destroyed with it, and those
// taken are not destroyed twice.
TEST(Queue, DestroysTheItemsLeftInIt) {
  auto item = std::make_shared<int>(1);
  {
    Queue<std::shared_ptr<int>> q(4);
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE(q.push(item));
      if (i % 2 == 0) {
        ASSERT_NE(q.pop(), std::nullopt);
      }
    }
    EXPECT_EQ(item.use_count(), 1 + 3);
  }
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Queue, CloseKeepsQueuedItemsAndRefusesNewOnes) {
  Queue<int> q(3);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  q.close();
  q.close();  // idempotent
  EXPECT_FALSE(q.push(3));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(Queue, CloseReleasesAProducerBlockedOnAFullQueue) {
  Queue<int> q(1);
  ASSERT_TRUE(q.push(1));
  std::atomic<int> result{-1};
  std::jthread producer([&] { result = q.push(2) ? 1 : 0; });
  ASSERT_TRUE(WaitForWaiters(q, 1)) << "the producer never blocked";
  q.close();
  producer.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), std::nullopt);
}

// A producer waiting on a full queue with a stop token gives up, dropping
// its item, when the queue is closed or the stop is requested.
TEST(Queue, PushWithAStopTokenEndsAtCloseAndAtStop) {
  struct testCase {
    const char* name;
    bool stopInstead;  // request stop instead of closing the queue
  };
  for (const testCase& c : {testCase{"closed while waiting", false},
                            testCase{"stopped while waiting", true}}) {
    Queue<int> q(2);
    std::stop_source stop;
    ASSERT_TRUE(q.push(1, stop.get_token())) << c.name;
    ASSERT_TRUE(q.push(2, stop.get_token())) << c.name;
    std::atomic<int> result{-1};
    std::jthread producer(
        [&] { result = q.push(3, stop.get_token()) ? 1 : 0; });
    ASSERT_TRUE(WaitForWaiters(q, 1)) << c.name << ": never blocked";
    if (c.stopInstead) {
      stop.request_stop();
    } else {
      q.close();
    }
    producer.join();
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_EQ(q.pop(), 1) << c.name;
    EXPECT_EQ(q.pop(), 2) << c.name;
    if (c.stopInstead) {
      // Stopped, not closed: the queue takes items without a token.
      ASSERT_TRUE(q.push(4)) << c.name;
      EXPECT_EQ(q.pop(), 4) << c.name;
    }
  }
}

TEST(Queue, PushQueuesNothingOnceStopped) {
  Queue<int> q(8);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(q.push(1, stop.get_token()));
  q.close();
  EXPECT_FALSE(q.push(2, std::stop_source().get_token()));
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(Queue, CloseReleasesAWaitingConsumer) {
  Queue<int> q(1);
  std::optional<int> got = 7;
  std::jthread consumer([&] { got = q.pop(); });
  ASSERT_TRUE(WaitForWaiters(q, 1)) << "the consumer never blocked";
  q.close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(q.Waiting(), 0u);
}

// A producer blocked on a full queue resumes once the queue has drained to
// half, not at the first free slot.
TEST(Queue, BlockedProducerResumesAtHalf) {
  Queue<int> q(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.push(i));
  std::jthread producer([&] { EXPECT_TRUE(q.push(4)); });
  ASSERT_TRUE(WaitForWaiters(q, 1));
  EXPECT_EQ(q.pop(), 0);
  EXPECT_EQ(q.Waiting(), 1u) << "three queued: still full enough to wait";
  EXPECT_EQ(q.pop(), 1);
  producer.join();
  for (int want : {2, 3, 4}) EXPECT_EQ(q.pop(), want);
}

}  // namespace
}  // namespace sorix::base
