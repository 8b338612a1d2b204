// Windows declarations that the mingw-w64 headers lack (or keep in headers
// that clash with windows.h), written from their documented values.
#ifndef SORIX_AGENT_INTERNAL_SYS_WIN32_DECLS_H_
#define SORIX_AGENT_INTERNAL_SYS_WIN32_DECLS_H_

#include <windows.h>
#include <winternl.h>

namespace sorix::sys::win {

// NTSTATUS of a query whose buffer was too small (ntstatus.h, which cannot
// be included beside windows.h without redefinitions).
inline constexpr NTSTATUS kStatusInfoLengthMismatch =
    static_cast<NTSTATUS>(0xC0000004L);

// What NtQueryInformationProcess fills in for ProcessBasicInformation, by its
// documented layout. The SDK's PROCESS_BASIC_INFORMATION hides the parent's
// ID as Reserved3 and mingw-w64's names it InheritedFromUniqueProcessId, so
// the agent reads it through a layout of its own that builds with both.
struct ProcessBasicInfo {
  NTSTATUS exitStatus;
  void* pebBaseAddress;
  ULONG_PTR affinityMask;
  LONG basePriority;  // KPRIORITY
  ULONG_PTR uniqueProcessId;
  ULONG_PTR inheritedFromUniqueProcessId;  // the parent's process ID
};
static_assert(sizeof(ProcessBasicInfo) == 6 * sizeof(void*),
              "PROCESS_BASIC_INFORMATION is six pointer-sized fields");

}  // namespace sorix::sys::win

#endif  // SORIX_AGENT_INTERNAL_SYS_WIN32_DECLS_H_
