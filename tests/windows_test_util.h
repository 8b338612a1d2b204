// Helpers for the Windows-only unit tests (*_windows_test.cpp).
#ifndef SORIX_TESTS_WINDOWS_TEST_UTIL_H_
#define SORIX_TESTS_WINDOWS_TEST_UTIL_H_

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "agent/internal/sys/win32.h"

namespace sorix::testing {

// Wine, which runs these tests in CI, is not Windows everywhere: its TDH
// functions are stubs that crash the process, and every process sits in
// session 1.
inline bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A fresh directory under the temp directory, removed with what it holds
// when the object dies.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    std::filesystem::path root(std::wstring(base, n));
    static int counter = 0;
    for (;;) {
      path_ = root / ("sorix-test-" + std::to_string(::GetCurrentProcessId()) +
                      "-" + std::to_string(++counter));
      if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
      if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `name` (UTF-8) inside the directory, as UTF-8 text.
  std::string Join(const std::string& name) const {
    return sys::win::Narrow((path_ / sys::win::Widen(name)).wstring());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace sorix::testing

#endif  // SORIX_TESTS_WINDOWS_TEST_UTIL_H_
