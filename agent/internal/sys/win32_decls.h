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

}  // namespace sorix::sys::win

#endif  // SORIX_AGENT_INTERNAL_SYS_WIN32_DECLS_H_
