#include "agent/internal/etw/sim/pacing_sim.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/internal/base/strings.h"

namespace sorix::etw {

Pacer::Pacer(std::uint64_t rate, std::stop_token stop,
             std::function<bool(Record)> deliver, base::Clock& clock)
    : rate_(rate),
      burst_(BurstSize(rate)),
      stop_(std::move(stop)),
      deliver_(std::move(deliver)),
      clock_(clock),
      start_(clock.Now()) {
  held_.reserve(burst_);
}

std::uint64_t Pacer::BurstSize(std::uint64_t rate) {
  return rate == 0 ? 1 : std::min(rate, kPacedBurst);
}

bool Pacer::Add(Record r) {
  if (rate_ == 0) return deliver_(std::move(r));
  held_.push_back(std::move(r));
  return held_.size() < burst_ || Release();
}

bool Pacer::Finish() { return held_.empty() || Release(); }

bool Pacer::Release() {
  const std::uint64_t last = released_ + held_.size();
  // The moment the burst's last record is logged at the set rate; in whole
  // nanoseconds (rate_ is at most kMaxSimRate, so nothing overflows).
  constexpr std::uint64_t kNs = 1'000'000'000;
  const std::chrono::nanoseconds offset(last / rate_ * kNs +
                                        last % rate_ * kNs / rate_);
  const auto due =
      start_ +
      std::chrono::duration_cast<base::Clock::TimePoint::duration>(offset);
  {
    // Made before the lock is taken: it runs at once when a stop has been
    // requested already, and its end waits for a run on another thread.
    std::stop_callback wake(stop_, [this] {
      std::lock_guard guard(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    clock_.WaitUntil(cv_, lock, due, [this] { return stop_.stop_requested(); });
  }
  if (stop_.stop_requested()) return false;
  released_ = last;
  std::vector<Record> burst;
  burst.swap(held_);
  held_.reserve(burst_);
  for (Record& r : burst) {
    if (!deliver_(std::move(r))) return false;
  }
  return true;
}

base::Result<std::uint64_t> ParseSimRate(const char* value) {
  if (value == nullptr || *value == '\0') return 0;
  const std::string_view v(value);
  std::uint64_t rate = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), rate);
  if (ec != std::errc() || end != v.data() + v.size() || rate == 0 ||
      rate > kMaxSimRate) {
    return base::Fail("SORIX_SIM_RATE: " + base::Quote(v) +
                      " is not a number of events a second from 1 to " +
                      std::to_string(kMaxSimRate));
  }
  return rate;
}

void NameStandInThread() {
  ::pthread_setname_np(::pthread_self(), "sorix-sim");
}

}  // namespace sorix::etw
