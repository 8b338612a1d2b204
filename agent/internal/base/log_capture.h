// The log as tests see it: while a LogCapture lives, the process-wide
// logger's entries come to it instead of standard error, and a test reads
// their messages. One capture at a time; tests that capture do not run in
// parallel within one process.
#ifndef SORIX_AGENT_INTERNAL_BASE_LOG_CAPTURE_H_
#define SORIX_AGENT_INTERNAL_BASE_LOG_CAPTURE_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/log.h"

namespace sorix::base {

class LogCapture {
 public:
  // Points the process-wide logger at the capture until it dies, then back
  // at what it wrote to before.
  LogCapture()
      : out_(std::make_shared<Output>()),
        previous_(DefaultLogger().SetOutput(out_)) {}
  ~LogCapture() { DefaultLogger().SetOutput(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, in order: each entry without its
  // "YYYY/MM/DD HH:MM:SS " stamp and its line feed.
  std::vector<std::string> Lines() {
    std::lock_guard lock(out_->mu);
    return out_->lines;
  }

  // Waits until `n` messages have been logged; false if they are not
  // within `within`.
  bool WaitForLines(std::size_t n, std::chrono::milliseconds within =
                                       std::chrono::seconds(10)) {
    std::unique_lock lock(out_->mu);
    return out_->cv.wait_for(lock, within,
                             [&] { return out_->lines.size() >= n; });
  }

 private:
  struct Output : LogOutput {
    void Write(std::string_view entry) override {
      constexpr std::size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
      entry.remove_prefix(std::min(kStamp, entry.size()));
      if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
      {
        std::lock_guard lock(mu);
        lines.emplace_back(entry);
      }
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;  // guarded by mu
  };

  std::shared_ptr<Output> out_;
  std::shared_ptr<LogOutput> previous_;
};

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_LOG_CAPTURE_H_
