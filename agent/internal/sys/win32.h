// Helpers shared by the Win32 implementation files (*_windows.cpp and
// http_winhttp.cpp). Portable code never includes this header.
#ifndef SORIX_AGENT_INTERNAL_SYS_WIN32_H_
#define SORIX_AGENT_INTERNAL_SYS_WIN32_H_

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"

namespace sorix::sys::win {

// UTF-8 to UTF-16 and back. Ill-formed input does not fail: each bad
// sequence becomes U+FFFD, as Windows converts it (Narrow through
// base::AppendUtf16).
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The error for a Win32 (or TDH, or WinHTTP) status code: Windows' text for
// it (ErrorText of file.h) and the code.
base::Error Win32Error(DWORD code);

// A kernel HANDLE owned by this object: closed when it dies. Move-only.
// Both NULL and INVALID_HANDLE_VALUE count as no handle, since Win32 calls
// report failure with one or the other.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ScopedHandle(ScopedHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Access rules for a file or directory that this process creates, the
// Windows reading of mode 0600 or 0700: a protected DACL (nothing inherited
// from the parent) that gives full access to the user the process runs as,
// to SYSTEM and to the Administrators group, and to no one else. Applies only
// when the call creates the object; an existing one keeps its own rules.
// Movable; what attributes() points to lives as long as this object.
class OwnerOnlySecurity {
 public:
  // `directory`: the rules are also inherited by what is made inside.
  // The error is the Windows error of the call that failed.
  static base::Result<OwnerOnlySecurity> Make(bool directory);

  // For CreateFileW and CreateDirectoryW; valid while this object lives
  // and is not moved from.
  SECURITY_ATTRIBUTES* attributes() {
    attrs_.nLength = sizeof attrs_;
    attrs_.lpSecurityDescriptor = descriptor_.data();
    attrs_.bInheritHandle = FALSE;
    return &attrs_;
  }

 private:
  OwnerOnlySecurity() = default;

  // Each is a heap block that a move leaves where it is, so the pointers
  // between them stay good.
  std::vector<std::byte> user_;        // TOKEN_USER, then the user's SID
  std::vector<std::byte> system_;      // the SYSTEM SID
  std::vector<std::byte> admins_;      // the BUILTIN\Administrators SID
  std::vector<std::byte> acl_;         // the ACL, pointing at nothing
  std::vector<std::byte> descriptor_;  // absolute SECURITY_DESCRIPTOR -> acl_
  SECURITY_ATTRIBUTES attrs_{};
};

}  // namespace sorix::sys::win

#endif  // SORIX_AGENT_INTERNAL_SYS_WIN32_H_
