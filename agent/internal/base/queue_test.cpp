#include "agent/internal/base/queue.h"

#include <atomic>
#include <chrono>
#include <string>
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

// Items that own memory, queued and taken in steps that wrap the queue's
// storage around its end and make it grow while it is wrapped: each comes
// out whole, once, in order.
TEST(Queue, KeepsOrderWhenItsStorageWrapsAndGrows) {
  Queue<std::string> q(64);
  auto item = [](int i) { return std::to_string(i) + std::string(40, 'x'); };
  int pushed = 0;
  int popped = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(q.push(item(pushed++)));
  };
  auto pop = [&](std::size_t n) {
    std::vector<std::string> got;
    ASSERT_TRUE(q.popBatch(got, n));
    ASSERT_EQ(got.size(), n);
    for (const std::string& s : got) ASSERT_EQ(s, item(popped++));
  };
  for (const auto& [in, out] :
       {std::pair{10, 6}, {10, 4}, {20, 25}, {40, 9}, {13, 49}, {64, 64}}) {
    push(in);
    pop(static_cast<std::size_t>(out));
  }
  q.close();
  std::vector<std::string> rest;
  EXPECT_FALSE(q.popBatch(rest, 1));
  EXPECT_EQ(pushed, popped);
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

TEST(Queue, PushBatchQueuesInOrderThroughBackPressure) {
  struct testCase {
    const char* name;
    std::size_t capacity;
    int batch;  // items per pushBatch call
  };
  const testCase cases[] = {
      {"batches smaller than the queue", 16, 5},
      {"batches the size of the queue", 8, 8},
      {"batches larger than the queue", 3, 50},
      {"one item at a time", 1, 1},
  };
  for (const auto& c : cases) {
    Queue<int> q(c.capacity);
    constexpr int kItems = 3000;
    std::jthread producer([&] {
      std::stop_source never;
      std::vector<int> batch;
      for (int i = 0; i < kItems; ++i) {
        batch.push_back(i);
        if (static_cast<int>(batch.size()) == c.batch || i + 1 == kItems) {
          const std::size_t n = batch.size();
          EXPECT_EQ(q.pushBatch(batch, never.get_token()), n) << c.name;
          EXPECT_TRUE(batch.empty()) << c.name;
        }
      }
      q.close();
    });
    std::vector<int> got;
    while (q.popBatch(got, 7)) {
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems)) << c.name;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i) << c.name;
  }
}

TEST(Queue, PushBatchStopsAtCloseAndAtStop) {
  struct testCase {
    const char* name;
    bool stopInstead;  // request stop instead of closing the queue
  };
  for (const testCase& c : {testCase{"closed while waiting", false},
                            testCase{"stopped while waiting", true}}) {
    Queue<int> q(2);
    std::stop_source stop;
    std::vector<int> first = {1, 2};
    ASSERT_EQ(q.pushBatch(first, stop.get_token()), 2u) << c.name;
    std::vector<int> more = {3, 4, 5};
    std::atomic<std::size_t> queued{99};
    std::jthread producer(
        [&] { queued = q.pushBatch(more, stop.get_token()); });
    // Give the producer time to block on the full queue; the outcome is the
    // same if it has not got there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (c.stopInstead) {
      stop.request_stop();
    } else {
      q.close();
    }
    producer.join();
    EXPECT_EQ(queued, 0u) << c.name;
    EXPECT_TRUE(more.empty()) << c.name;
    EXPECT_EQ(q.pop(), 1) << c.name;
    EXPECT_EQ(q.pop(), 2) << c.name;
  }
}

TEST(Queue, PushBatchQueuesNothingOnceStoppedOrClosed) {
  Queue<int> q(8);
  std::stop_source stop;
  stop.request_stop();
  std::vector<int> batch = {1, 2};
  EXPECT_EQ(q.pushBatch(batch, stop.get_token()), 0u);
  EXPECT_TRUE(batch.empty());
  q.close();
  batch = {3};
  EXPECT_EQ(q.pushBatch(batch, std::stop_source().get_token()), 0u);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(Queue, SpentItemsGoBackOnlyToAProducerThatTakesThemBack) {
  Queue<int> q(8);
  std::vector<int> spent = {1, 2};
  q.giveBack(spent);  // nobody has asked yet: the consumer keeps them
  EXPECT_EQ(spent, (std::vector<int>{1, 2}));

  std::vector<int> back;
  EXPECT_FALSE(q.takeBack(back));  // asks; nothing waits yet
  q.giveBack(spent);
  EXPECT_TRUE(spent.empty());
  std::vector<int> more = {3, 4, 5};
  q.giveBack(more);  // batches gather, in order
  EXPECT_TRUE(more.empty());
  std::vector<int> tooMany = {6, 7, 8, 9};
  q.giveBack(tooMany);  // up to the capacity, 8 items
  EXPECT_EQ(tooMany, (std::vector<int>{6, 7, 8, 9}));

  ASSERT_TRUE(q.takeBack(back));
  EXPECT_EQ(back, (std::vector<int>{1, 2, 3, 4, 5}));
  back.clear();
  EXPECT_FALSE(q.takeBack(back));

  q.giveBack(tooMany);
  EXPECT_TRUE(tooMany.empty());
  ASSERT_TRUE(q.takeBack(back));
  EXPECT_EQ(back, (std::vector<int>{6, 7, 8, 9}));

  // Given-back items never come out of pop: they are not queued.
  std::vector<int> late = {10};
  q.giveBack(late);
  ASSERT_TRUE(q.push(5));
  EXPECT_EQ(q.pop(), 5);

  // Once the queue is closed the consumer keeps what it has.
  back.clear();
  ASSERT_TRUE(q.takeBack(back));
  q.close();
  std::vector<int> after = {11};
  q.giveBack(after);
  EXPECT_EQ(after, (std::vector<int>{11}));
  EXPECT_EQ(q.pop(), std::nullopt);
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
