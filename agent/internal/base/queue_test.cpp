#include "agent/internal/base/queue.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace sorix::base {
namespace {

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
  // Give the producer time to block on the full queue; the outcome is the
  // same if it has not got there yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.close();
  producer.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(Queue, PopBatchTakesWhatGatheredInOrderAndDrainsAfterClose) {
  Queue<int> q(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.push(i));
  std::vector<int> got;
  ASSERT_TRUE(q.popBatch(got, 3));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  q.close();
  ASSERT_TRUE(q.popBatch(got, 100));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(q.popBatch(got, 100));
}

TEST(Queue, PopBatchFreesRoomForABlockedProducer) {
  Queue<int> q(2);
  constexpr int kItems = 5000;
  std::jthread producer([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.push(i));
    q.close();
  });
  std::vector<int> got;
  while (q.popBatch(got, 64)) {
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i) << "at " << i;
}

TEST(Queue, CloseReleasesAWaitingConsumer) {
  Queue<int> q(1);
  std::optional<int> got = 7;
  std::jthread consumer([&] { got = q.pop(); });
  q.close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace sorix::base
