// The Windows service host: runs the capture under the service control
// manager when that manager started the process, and turns a stop or
// shutdown request into cancelling the capture.
#ifndef SORIX_AGENT_CMD_SORIX_SERVICE_H_
#define SORIX_AGENT_CMD_SORIX_SERVICE_H_

#include <chrono>
#include <cstdint>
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

// Closes the capture's sink once the capture has ended (or its limit has
// passed): for an end that the system imposes (a shutdown) when
// `forShutdown`.
using closeFunc = std::function<void(bool forShutdown)>;

inline constexpr std::string_view kServiceName = "Sorix";

// How long a stop request waits for the capture to end, and then for the
// sink to close.
inline constexpr std::chrono::nanoseconds kStopLimit = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kCloseLimit =
    std::chrono::seconds(30);

// At a shutdown both must fit into the time the system waits for the
// service: 10 s by default for a preshutdown (and about 20 s for a plain
// shutdown), after which the machine goes down with the process.
inline constexpr std::chrono::nanoseconds kShutdownStopLimit =
    std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kShutdownCloseLimit =
    std::chrono::seconds(4);

// While the service winds down it reports stop pending every
// kProgressPeriod with the next check point, each saying that the next
// report comes within kStopWaitHintMs.
inline constexpr std::chrono::nanoseconds kProgressPeriod =
    std::chrono::seconds(1);
inline constexpr std::uint32_t kStopWaitHintMs = 3000;

// The handler given to the dispatcher. After a stop that ran out of time the
// capture (or the close) goes on in a thread of its own, holding a copy of
// `capture` (or `close`): whatever they refer to must then stay valid until
// the process ends. The limits are kept on `clock`, which must outlive
// Execute.
struct service : svc::Handler {
  explicit service(captureFunc captureWith, closeFunc closeWith = {},
                   base::Clock& clockOf = base::RealClock())
      : capture(std::move(captureWith)),
        close(std::move(closeWith)),
        clock(clockOf) {}

  // Reports start pending and running, runs the capture on a thread of its
  // own and answers controls until the capture ends (a service-specific
  // failure with code 1; an error is logged "sorix: %v") or a stop,
  // shutdown or preshutdown arrives (then (false, 0)). Either way it then
  // waits for the capture to end (up to the stop limit) and closes the sink
  // (up to the close limit), reporting stop pending with a rising check
  // point meanwhile, so that the stopped report the dispatcher makes after
  // it comes once the last records are sent or spooled; an interrogate
  // meanwhile is answered at once. The start arguments are not used.
  svc::HandlerResult Execute(const std::vector<std::string>& args,
                             svc::Requests& requests,
                             svc::Reports& reports) override;

  captureFunc capture;
  closeFunc close;
  base::Clock& clock;
};

struct serviceOutcome {
  bool isService = false;
  std::optional<base::Error> err;  // the dispatcher's failure
};

// Asks `dispatcher` whether the service control manager started the process.
// If not (or if it cannot tell) gives {false, none} at once. Otherwise runs
// the service "Sorix" with `capture` and `close` and gives {true, the
// dispatcher's error} once it has stopped: the sink is closed by then, or its
// close limit has passed.
serviceOutcome runService(
    captureFunc capture, closeFunc close,
    svc::Dispatcher& dispatcher = svc::SystemDispatcher());

}  // namespace sorix::cmd

#endif  // SORIX_AGENT_CMD_SORIX_SERVICE_H_
