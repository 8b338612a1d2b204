// A bounded blocking FIFO queue with close, safe for any number of producers
// and consumers.
//
// The items live in a ring of `capacity` slots. Producers and consumers
// each have a side of their own: producers take one lock among themselves
// and move the tail, consumers take another and move the head, and the two
// sides meet only in the slots and the two counters. A producer finds room
// by a look at the head it read last, a consumer an item by a look at the
// tail it read last, so that neither reads the other side's counter while
// the queue is far from full or empty: a producer and a consumer on two
// processors then pass each other no cache line for an item but the
// item's own. A third lock with two condition variables is only for
// sleeping, when the queue is empty or full, and for waking those asleep.
//
// A producer that finds the queue full waits until it has drained to half
// its capacity, not until one slot is free: then a consumer slower than its
// producer wakes the producer once every half-queue of items instead of once
// an item, and neither thread sleeps and wakes in step with the other.
#ifndef SORIX_AGENT_INTERNAL_BASE_QUEUE_H_
#define SORIX_AGENT_INTERNAL_BASE_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace sorix::base {

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity)
      : capacity_(capacity ? capacity : 1),
        slots_(std::allocator<T>().allocate(capacity_)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    for (std::uint64_t i = head_.load(std::memory_order_relaxed); i != tail;
         ++i) {
      std::destroy_at(slot(i));
    }
    std::allocator<T>().deallocate(slots_, capacity_);
  }

  // Waits while the queue is full, until it has drained to half. Gives
  // false, dropping `item`, when the queue is (or becomes, while waiting)
  // closed.
  bool push(T item) { return pushItem(item, nullptr); }

  // As push(item), but also gives false, dropping `item`, once `stop` has
  // been requested: a producer that is cancelled while the queue is full
  // stops waiting, and nothing is queued after the request.
  bool push(T item, std::stop_token stop) { return pushItem(item, &stop); }

  // Waits for an item. After close, keeps giving the queued items until the
  // queue is empty, then gives nullopt.
  std::optional<T> pop() {
    std::lock_guard side(consumers_);
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == seenTail_) {
      seenTail_ = tail_.load(std::memory_order_acquire);
      if (head == seenTail_ && !waitForItem(head)) return std::nullopt;
    }
    T* at = slot(head);
    std::optional<T> item(std::move(*at));
    std::destroy_at(at);
    // Publishes the free slot, and orders it before the look at the
    // producers asleep below (see waitForRoom).
    head_.store(head + 1, std::memory_order_seq_cst);
    if (waitingProducers_.load(std::memory_order_seq_cst) != 0 &&
        tail_.load(std::memory_order_acquire) - (head + 1) <= resumeAt()) {
      std::lock_guard lock(sleep_);
      notFull_.notify_all();
    }
    return item;
  }

  // Idempotent. Wakes every waiter; producers blocked in push give false.
  void close() {
    {
      // Under the producers' lock: a push either has queued its item before
      // this, or sees the queue closed.
      std::lock_guard side(producers_);
      closed_.store(true, std::memory_order_seq_cst);
    }
    std::lock_guard lock(sleep_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const { return closed_.load(std::memory_order_seq_cst); }

 private:
  // The counters and flags that one side writes and the other reads each
  // sit on a cache line of their own, so that a write by one side does not
  // take from the other the lines it reads all the time.
  static constexpr std::size_t kLine = 64;

  // Where a producer waiting on a full queue resumes.
  std::size_t resumeAt() const { return capacity_ / 2; }

  T* slot(std::uint64_t i) const { return slots_ + i % capacity_; }

  bool pushItem(T& item, const std::stop_token* stop) {
    std::unique_lock side(producers_);
    for (;;) {
      if (closed_.load(std::memory_order_relaxed)) return false;
      if (stop && stop->stop_requested()) return false;
      const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
      if (tail - seenHead_ < capacity_) break;
      seenHead_ = head_.load(std::memory_order_acquire);
      if (tail - seenHead_ < capacity_) break;
      // Full: sleep without the producers' lock, so that another producer
      // can see a close or its own stop meanwhile.
      side.unlock();
      waitForRoom(stop);
      side.lock();
    }
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    std::construct_at(slot(tail), std::move(item));
    // Publishes the item, and orders it before the look at the consumer
    // asleep below (see waitForItem).
    tail_.store(tail + 1, std::memory_order_seq_cst);
    side.unlock();
    if (consumerWaiting_.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(sleep_);
      notEmpty_.notify_one();
    }
    return true;
  }

  struct WakeProducers {
    Queue* q;
    void operator()() const {
      std::lock_guard lock(q->sleep_);
      q->notFull_.notify_all();
    }
  };

  // Sleeps until the queue has drained to half, it is closed, or `stop` is
  // requested. A producer counts itself among the sleepers before its last
  // look at the head and a consumer moves the head before it looks for
  // sleepers (both sequentially consistent): so either the producer sees
  // the room or the consumer sees the producer and wakes it, under the
  // sleep lock, which the producer holds until it is waiting.
  void waitForRoom(const std::stop_token* stop) {
    // Registered before taking the sleep lock: the callback takes it
    // itself, and runs at once on this thread when stop was already
    // requested.
    std::optional<std::stop_callback<WakeProducers>> wake;
    if (stop) wake.emplace(*stop, WakeProducers{this});
    std::unique_lock lock(sleep_);
    waitingProducers_.fetch_add(1, std::memory_order_seq_cst);
    notFull_.wait(lock, [&] {
      return closed_.load(std::memory_order_seq_cst) ||
             (stop && stop->stop_requested()) ||
             tail_.load(std::memory_order_relaxed) -
                     head_.load(std::memory_order_seq_cst) <=
                 resumeAt();
    });
    waitingProducers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Sleeps until an item is queued at `head` (true) or the queue is closed
  // and empty (false); the consumers' lock is held, so only one consumer
  // sleeps here at a time. The same handshake as waitForRoom's: the
  // consumer flags itself before its last look at the tail, a producer
  // moves the tail before it looks at the flag.
  bool waitForItem(std::uint64_t head) {
    std::unique_lock lock(sleep_);
    consumerWaiting_.store(true, std::memory_order_seq_cst);
    for (;;) {
      seenTail_ = tail_.load(std::memory_order_seq_cst);
      if (seenTail_ != head) break;
      if (closed_.load(std::memory_order_seq_cst)) {
        // Every item pushed before the close is in the tail now.
        seenTail_ = tail_.load(std::memory_order_acquire);
        if (seenTail_ != head) break;
        consumerWaiting_.store(false, std::memory_order_relaxed);
        return false;
      }
      notEmpty_.wait(lock);
    }
    consumerWaiting_.store(false, std::memory_order_relaxed);
    return true;
  }

  const std::size_t capacity_;
  T* const slots_;  // capacity_ slots; items live in [head_, tail_)

  // Producers' side: their lock, the tail, the head as a producer last saw it.
  alignas(kLine) std::mutex producers_;
  std::atomic<std::uint64_t> tail_{0};
  std::uint64_t seenHead_ = 0;

  // Consumers' side: their lock, the head, the tail as a consumer last saw it.
  alignas(kLine) std::mutex consumers_;
  std::atomic<std::uint64_t> head_{0};
  std::uint64_t seenTail_ = 0;

  // Rarely written: sleeping and closing.
  alignas(kLine) std::mutex sleep_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::atomic<std::size_t> waitingProducers_{0};
  std::atomic<bool> consumerWaiting_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_QUEUE_H_
