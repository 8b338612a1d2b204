// Helpers shared by the Win32 implementation files (*_windows.cpp and
// http_winhttp.cpp). Portable code never includes this header.
#ifndef SORIX_AGENT_INTERNAL_SYS_WIN32_H_
#define SORIX_AGENT_INTERNAL_SYS_WIN32_H_

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace sorix::sys::win {

// UTF-8 to UTF-16 and back. Ill-formed input does not fail: each bad
// sequence becomes U+FFFD, as Windows converts it.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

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

}  // namespace sorix::sys::win

#endif  // SORIX_AGENT_INTERNAL_SYS_WIN32_H_
