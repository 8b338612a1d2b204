// The two queries behind the Windows service detection, for the dispatcher
// and its tests. Only *_windows.cpp files include this.
#ifndef SORIX_AGENT_INTERNAL_SVC_DISPATCHER_WINDOWS_H_
#define SORIX_AGENT_INTERNAL_SVC_DISPATCHER_WINDOWS_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/svc/dispatcher.h"

namespace sorix::svc::windows {

// The ID of the process that created `process` (NtQueryInformationProcess,
// ProcessBasicInformation). `process` needs query access.
base::Result<std::uint32_t> ParentPID(HANDLE process);

// The system's process list (NtQuerySystemInformation,
// SystemProcessInformation). The buffer starts at `initialBuffer` bytes and
// grows for as long as the answer is that it is too small.
base::Result<std::vector<ProcessEntry>> SystemProcesses(
    std::size_t initialBuffer = 256 * 1024);

}  // namespace sorix::svc::windows

#endif  // SORIX_AGENT_INTERNAL_SVC_DISPATCHER_WINDOWS_H_
