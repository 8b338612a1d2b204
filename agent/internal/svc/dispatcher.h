// The seam between the service logic and the Windows service control
// dispatcher: what Execute reads and writes, and how the host learns whether
// the service control manager started the process. dispatcher_windows.cpp
// talks to Windows; dispatcher_posix.cpp has no service control manager.
#ifndef SORIX_AGENT_INTERNAL_SVC_DISPATCHER_H_
#define SORIX_AGENT_INTERNAL_SVC_DISPATCHER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/svc/handover.h"

namespace sorix::svc {

// Windows values of the SERVICE_STATUS fields and of the control codes.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;

inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
// Sent only by the system, before SHUTDOWN, to a service that accepts it:
// the system then waits for the service to stop, up to the service's
// preshutdown time-out (10 s unless configured), and a service that has
// stopped by then gets no SHUTDOWN.
inline constexpr std::uint32_t kControlPreshutdown = 0x0F;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;

// One SERVICE_STATUS record, as passed to SetServiceStatus.
struct Status {
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t currentState = kStopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = kNoError;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;

  bool operator==(const Status&) const = default;
};

// One control, as the control handler received it.
struct ChangeRequest {
  std::uint32_t cmd = 0;  // a kControl... value
  std::uint32_t eventType = 0;
  std::uintptr_t eventData = 0;
  Status currentStatus;  // the last status passed to SetServiceStatus
  std::uintptr_t context = 0;
};

using Requests = Handover<ChangeRequest>;  // dispatcher -> Execute
using Reports = Handover<Status>;          // Execute -> dispatcher

// What Execute gives when it ends.
struct HandlerResult {
  bool serviceSpecific = false;
  std::uint32_t exitCode = 0;

  bool operator==(const HandlerResult&) const = default;
};

// The service's side of the dispatcher.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called once, on a thread of the dispatcher's, after the control handler
  // is registered. Must take the requests and may send reports on
  // `reports`; the dispatcher takes every report and passes it on in order.
  virtual HandlerResult Execute(const std::vector<std::string>& args,
                                Requests& requests, Reports& reports) = 0;
};

// The stopped report that follows Execute's result: exit code 0 gives 0 in
// both exit code fields; a non-zero code gives 1066 and the code when
// `serviceSpecific`, else the code and 0.
Status StoppedStatus(HandlerResult result);

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Whether the service control manager started this process. An error
  // means the question could not be answered.
  virtual base::Result<bool> IsService() = 0;
  // Runs the service `name` with `handler` until it has stopped: each
  // report Execute sends, then StoppedStatus of its result, goes to the
  // service control manager. An error means the dispatcher did not start or
  // failed later.
  virtual base::Result<void> Run(std::string_view name, Handler& handler) = 0;
};

// This platform's dispatcher; lives as long as the process.
Dispatcher& SystemDispatcher();

// One entry of the system's process list.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t sessionId = 0;
  std::string imageName;  // UTF-8, without a path
};

// The rule that tells a service from a console program: the parent process
// is in `processes`, runs in session 0 and is "services.exe" in any case.
bool StartedByServiceManager(std::uint32_t parentPid,
                             std::span<const ProcessEntry> processes);

}  // namespace sorix::svc

#endif  // SORIX_AGENT_INTERNAL_SVC_DISPATCHER_H_
