// Retrying an OS call that another process holds up for a moment: on
// Windows a virus scanner or an indexer opens a file just written, and a
// rename of it fails with a sharing violation until they let go.
#ifndef SORIX_AGENT_INTERNAL_SYS_RETRY_H_
#define SORIX_AGENT_INTERNAL_SYS_RETRY_H_

#include <chrono>
#include <cstdint>
#include <functional>

namespace sorix::sys {

// Calls `attempt`, which gives 0 or an OS error code, until it gives 0 or a
// code that `busy` does not accept, or until it has paused (through
// `pause`) for `window` in all, in pauses of `step`; gives the last code.
inline std::int64_t RetryWhileBusy(
    const std::function<std::int64_t()>& attempt,
    const std::function<bool(std::int64_t)>& busy,
    const std::function<void(std::chrono::milliseconds)>& pause,
    std::chrono::milliseconds window, std::chrono::milliseconds step) {
  std::int64_t code = attempt();
  for (auto waited = std::chrono::milliseconds::zero();
       code != 0 && busy(code) && waited < window; waited += step) {
    pause(step);
    code = attempt();
  }
  return code;
}

}  // namespace sorix::sys

#endif  // SORIX_AGENT_INTERNAL_SYS_RETRY_H_
