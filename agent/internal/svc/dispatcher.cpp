#include "agent/internal/svc/dispatcher.h"

#include <algorithm>

namespace sorix::svc {

Status StoppedStatus(HandlerResult result) {
  Status s;
  s.currentState = kStopped;
  if (result.exitCode == 0) return s;
  if (result.serviceSpecific) {
    s.win32ExitCode = kErrorServiceSpecificError;
    s.serviceSpecificExitCode = result.exitCode;
  } else {
    s.win32ExitCode = result.exitCode;
  }
  return s;
}

bool StartedByServiceManager(std::uint32_t parentPid,
                             std::span<const ProcessEntry> processes) {
  constexpr std::string_view kManager = "services.exe";
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (const ProcessEntry& p : processes) {
    if (p.pid != parentPid) continue;
    return p.sessionId == 0 &&
           std::ranges::equal(p.imageName, kManager, {}, lower);
  }
  return false;
}

}  // namespace sorix::svc
