// The Windows service host: runs the capture under the service control
// manager when that manager started the process, and turns a stop or
// shutdown request into cancelling the capture.
#ifndef SORIX_AGENT_CMD_SORIX_SERVICE_H_
#define SORIX_AGENT_CMD_SORIX_SERVICE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/clock.h"
#include "agent/internal/base/error.h"
#include "agent/internal/svc/dispatcher.h"

namespace sorix::cmd {

// The capture bound to its options and sink: runs until the token is
// stopped, gives none on a normal end.
using captureFunc = std::function<base::Result<void>(std::stop_token)>;

inline constexpr std::string_view kServiceName = "Sorix";

// How long a stop or shutdown request waits for the capture to end.
inline constexpr std::chrono::nanoseconds kStopLimit = std::chrono::seconds(10);

// The handler given to the dispatcher. After a stop that ran out of time the
// capture goes on in a thread of its own, holding a copy of `capture`:
// whatever `capture` refers to must then stay valid until the process ends.
// The stop limit is kept on `clock`, which must outlive Execute.
struct service : svc::Handler {
  explicit service(captureFunc capture, base::Clock& clock = base::RealClock())
      : capture(std::move(capture)), clock(clock) {}

  // Reports start pending and running, runs the capture on a thread of its
  // own and answers controls until the capture ends (a service-specific
  // failure with code 1; an error is logged "sorix: %v") or a stop or
  // shutdown arrives (stop pending, then (false, 0) once the capture ends
  // or kStopLimit has passed). The start arguments are not used.
  svc::HandlerResult Execute(const std::vector<std::string>& args,
                             svc::Requests& requests,
                             svc::Reports& reports) override;

  captureFunc capture;
  base::Clock& clock;
  // Set when the end came from a shutdown request: the system ends the
  // process soon after the stopped report.
  std::atomic<bool> shutdownRequested{false};
};

struct serviceOutcome {
  bool isService = false;
  std::optional<base::Error> err;  // the dispatcher's failure
  bool shutdown = false;           // the service stopped for a shutdown
};

// Asks `dispatcher` whether the service control manager started the process.
// If not (or if it cannot tell) gives {false, none} at once. Otherwise runs
// the service "Sorix" with `capture` and gives {true, the dispatcher's error}
// once it has stopped.
serviceOutcome runService(
    captureFunc capture, svc::Dispatcher& dispatcher = svc::SystemDispatcher());

}  // namespace sorix::cmd

#endif  // SORIX_AGENT_CMD_SORIX_SERVICE_H_
