// A hand-over between threads that holds nothing: Send returns only once a
// receiver has taken the value. The service dispatcher and Execute talk
// through two of these, so Execute goes on only after its report was taken.
#ifndef SORIX_AGENT_INTERNAL_SVC_HANDOVER_H_
#define SORIX_AGENT_INTERNAL_SVC_HANDOVER_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace sorix::svc {

// Safe for any number of senders and receivers; values are taken one at a
// time in the order they were offered. `Mutex` is a parameter only so that
// tests can see when a call has let go of it to wait.
template <typename T, typename Mutex = std::mutex>
class Handover {
 public:
  Handover() = default;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Waits until a receiver has taken `value`. Gives false, with `value`
  // dropped untaken, when `stop` is requested first.
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !slot_.has_value(); })) {
      return false;
    }
    slot_ = std::move(value);
    const std::uint64_t ticket = ++offered_;
    cv_.notify_all();
    if (cv_.wait(lock, stop, [&] { return taken_ >= ticket; })) return true;
    // Stopped with the value still in the slot: withdraw it. It is the
    // latest offer, so the count goes back by one and later tickets match.
    slot_.reset();
    --offered_;
    cv_.notify_all();
    return false;
  }

  // Waits for a value. Gives nullopt when `stop` is requested first; when a
  // value and the stop are both there, either may win.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return slot_.has_value(); })) {
      return std::nullopt;
    }
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;  // values put into the slot and not withdrawn
  std::uint64_t taken_ = 0;
};

}  // namespace sorix::svc

#endif  // SORIX_AGENT_INTERNAL_SVC_HANDOVER_H_
