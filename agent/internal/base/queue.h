// A bounded blocking FIFO queue with close: the record queue between a
// trace's processing thread and the capture loop. One mutex guards a ring of
// slots; producers wait on one condition variable while it is full, the
// consumer on the other while it is empty.
//
// A producer that finds the queue full waits until it has drained to half
// its capacity, not until one slot is free: a consumer slower than its
// producer then wakes the producer once every half-queue of items instead
// of once an item (bench/README.md has the figure).
#ifndef SORIX_AGENT_INTERNAL_BASE_QUEUE_H_
#define SORIX_AGENT_INTERNAL_BASE_QUEUE_H_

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
  explicit Queue(std::size_t capacity) : slots_(capacity ? capacity : 1) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full, until it has drained to half. Gives
  // false, dropping `item`, when the queue is (or becomes, while waiting)
  // closed, or once `stop` has been requested: a producer cancelled while
  // the queue is full stops waiting, and nothing is queued after the
  // request.
  bool push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (count_ == slots_.size()) {
      ++waitingProducers_;
      notFull_.wait(lock, stop,
                    [this] { return closed_ || count_ <= resumeAt(); });
      --waitingProducers_;
    }
    if (closed_ || stop.stop_requested()) return false;
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
    ++count_;
    const bool wake = waitingConsumers_ != 0;
    lock.unlock();  // the woken consumer need not wait for the lock
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Waits for an item. After close, keeps giving the queued items until the
  // queue is empty, then gives nullopt.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    if (count_ == 0) {
      ++waitingConsumers_;
      notEmpty_.wait(lock, [this] { return closed_ || count_ != 0; });
      --waitingConsumers_;
      if (count_ == 0) return std::nullopt;
    }
    T item = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    const bool wake = waitingProducers_ != 0 && count_ <= resumeAt();
    lock.unlock();
    if (wake) notFull_.notify_all();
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

  // How many threads wait in push or pop right now: lets a test see that
  // one has blocked.
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waitingProducers_ + waitingConsumers_;
  }

 private:
  std::size_t resumeAt() const { return slots_.size() / 2; }

  mutable std::mutex mu_;
  std::condition_variable_any notFull_;  // waits with a stop token
  std::condition_variable notEmpty_;
  std::vector<std::optional<T>> slots_;  // the items: count_ from head_ on
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t waitingProducers_ = 0;
  std::size_t waitingConsumers_ = 0;
  bool closed_ = false;
};

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_QUEUE_H_
