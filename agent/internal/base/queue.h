// A bounded blocking FIFO queue with close, safe for any number of producers
// and consumers.
#ifndef SORIX_AGENT_INTERNAL_BASE_QUEUE_H_
#define SORIX_AGENT_INTERNAL_BASE_QUEUE_H_

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <iterator>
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

  // Waits while the queue is full. Gives false, dropping `item`, when the
  // queue is (or becomes, while waiting) closed.
  bool push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || size_ < capacity_; });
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
    notFull_.wait(lock, [&] {
      return closed_ || stop.stop_requested() || size_ < capacity_;
    });
    if (closed_ || stop.stop_requested()) return false;
    pushLocked(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Moves the items of `items` to the queue in order, as many push(item,
  // stop) calls would, emptying `items`. It waits for room the same way but
  // registers one stop callback for the whole call, takes the lock once per
  // stretch of room and wakes a consumer once per stretch instead of once
  // per item. Gives how many items were queued: all of them, or fewer once
  // the queue is (or becomes, while waiting) closed or `stop` is requested,
  // in which case the rest are dropped.
  std::size_t pushBatch(std::vector<T>& items, std::stop_token stop) {
    std::size_t queued = 0;
    {
      std::stop_callback wake(stop, [this] {
        std::lock_guard lock(mu_);
        notFull_.notify_all();
      });
      std::unique_lock lock(mu_);
      while (queued < items.size()) {
        notFull_.wait(lock, [&] {
          return closed_ || stop.stop_requested() || size_ < capacity_;
        });
        if (closed_ || stop.stop_requested()) break;
        const std::size_t n =
            std::min(items.size() - queued, capacity_ - size_);
        for (std::size_t i = 0; i < n; ++i) {
          pushLocked(std::move(items[queued++]));
        }
        notEmpty_.notify_one();
      }
    }
    items.clear();  // what was not queued dies outside the lock
    return queued;
  }

  // Waits for an item. After close, keeps giving the queued items until the
  // queue is empty, then gives nullopt.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || size_ != 0; });
    if (size_ == 0) return std::nullopt;
    T item = popLocked();
    notFull_.notify_one();
    return item;
  }

  // Waits for an item, then moves up to `max` queued items, oldest first, to
  // the end of `out`. Taking what has gathered under one lock spares the
  // consumer a wake-up per item. After close, keeps giving what is queued;
  // gives false once the queue is closed and empty.
  bool popBatch(std::vector<T>& out, std::size_t max) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || size_ != 0; });
    if (size_ == 0) return false;
    const std::size_t n = std::min(max ? max : 1, size_);
    for (std::size_t i = 0; i < n; ++i) out.push_back(popLocked());
    notFull_.notify_all();
    return true;
  }

  // Handing spent items back. A consumer done with items it took can leave
  // them for the producer, which destroys or reuses them on its own thread:
  // memory then goes back to the allocator of the thread that took it,
  // which costs much less than freeing it on another. Up to the queue's
  // capacity of items wait (a producer blocked on a full queue takes them
  // all once it runs again), and only once a producer has asked for them
  // with takeBack, so a producer that never asks leaves every item with its
  // consumer.

  // Consumer: leaves the items of `spent` for the producer when it takes
  // them back and there is room; `spent` is then empty. Otherwise (also
  // once the queue is closed) `spent` is left as it is.
  void giveBack(std::vector<T>& spent) {
    std::lock_guard lock(mu_);
    if (!takesBack_ || closed_) return;
    if (spent_.empty()) {
      spent_.swap(spent);
    } else if (spent_.size() + spent.size() <= capacity_) {
      std::move(spent.begin(), spent.end(), std::back_inserter(spent_));
      spent.clear();
    }
  }

  // Producer: swaps `out` (which should be empty) with the items given back,
  // if any; false when none are waiting. `out` keeps them in the order they
  // were given back.
  bool takeBack(std::vector<T>& out) {
    std::lock_guard lock(mu_);
    takesBack_ = true;
    if (spent_.empty()) return false;
    spent_.swap(out);
    return true;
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
  bool closed_ = false;
  std::vector<T> spent_;    // items given back, waiting for the producer
  bool takesBack_ = false;  // a producer has asked for spent items
};

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_QUEUE_H_
