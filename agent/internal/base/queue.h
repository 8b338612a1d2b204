// A bounded blocking FIFO queue with close, safe for any number of producers
// and consumers.
//
// A producer that finds the queue full waits until it has drained to half
// its capacity, not until one slot is free: then a consumer slower than its
// producer wakes the producer once every half-queue of items instead of once
// an item, and neither thread sleeps and wakes in step with the other.
#ifndef SORIX_AGENT_INTERNAL_BASE_QUEUE_H_
#define SORIX_AGENT_INTERNAL_BASE_QUEUE_H_

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace sorix::base {

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full, until it has drained to half. Gives
  // false, dropping `item`, when the queue is (or becomes, while waiting)
  // closed.
  bool push(T item) {
    std::unique_lock lock(mu_);
    waitForRoom(lock, [] { return false; });
    if (closed_) return false;
    pushLocked(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // As push(item), but also gives false, dropping `item`, once `stop` has
  // been requested: a producer that is cancelled while the queue is full
  // stops waiting, and nothing is queued after the request.
  bool push(T item, std::stop_token stop) {
    // Registered before taking mu_: the callback takes mu_ itself, and runs
    // at once on this thread when stop was already requested.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mu_);
      notFull_.notify_all();
    });
    std::unique_lock lock(mu_);
    waitForRoom(lock, [&] { return stop.stop_requested(); });
    if (closed_ || stop.stop_requested()) return false;
    pushLocked(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item. After close, keeps giving the queued items until the
  // queue is empty, then gives nullopt.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || size_ != 0; });
    if (size_ == 0) return std::nullopt;
    T item = popLocked();
    if (waitingProducers_ != 0 && size_ <= resumeAt()) notFull_.notify_all();
    return item;
  }

  // Idempotent. Wakes every waiter; producers blocked in push give false.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Where a producer waiting on a full queue resumes.
  std::size_t resumeAt() const { return capacity_ / 2; }

  // When the queue is full, waits until it has drained to half, it is
  // closed, or `cancelled` says so.
  template <typename Cancelled>
  void waitForRoom(std::unique_lock<std::mutex>& lock, Cancelled cancelled) {
    if (size_ < capacity_) return;
    ++waitingProducers_;
    notFull_.wait(
        lock, [&] { return closed_ || cancelled() || size_ <= resumeAt(); });
    --waitingProducers_;
  }

  // The items live in a ring of slots that grows (by doubling, up to the
  // capacity) and never shrinks, so that once it has grown, queueing an
  // item allocates nothing: a list of nodes would be allocated by the
  // producer's thread and freed by the consumer's, and each such free takes
  // the lock of the other thread's allocator.
  void pushLocked(T&& item) {
    if (size_ == ring_.size()) grow();
    std::size_t slot = head_ + size_;
    if (slot >= ring_.size()) slot -= ring_.size();
    ring_[slot] = std::move(item);
    ++size_;
  }

  T popLocked() {
    T item = std::move(ring_[head_]);
    if (++head_ == ring_.size()) head_ = 0;
    --size_;
    return item;
  }

  void grow() {
    std::vector<T> bigger;
    bigger.reserve(
        std::min(capacity_, std::max<std::size_t>(16, ring_.size() * 2)));
    for (std::size_t i = 0; i < size_; ++i) {
      std::size_t slot = head_ + i;
      if (slot >= ring_.size()) slot -= ring_.size();
      bigger.push_back(std::move(ring_[slot]));
    }
    bigger.resize(bigger.capacity());
    ring_.swap(bigger);
    head_ = 0;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<T> ring_;  // slots; the queued items start at head_
  std::size_t head_ = 0;
  std::size_t size_ = 0;  // queued items
  std::size_t waitingProducers_ = 0;
  bool closed_ = false;
};

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_QUEUE_H_
