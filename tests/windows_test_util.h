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

// A console screen buffer of its own, set as the standard handle `which`
// (STD_OUTPUT_HANDLE or STD_ERROR_HANDLE) while alive, with the console's
// output code page set to 437 as on a Western Windows console, so that UTF-8
// handed over as bytes shows as mojibake. ok() is false when the process has
// no console and none can be made.
class ConsoleBuffer {
 public:
  explicit ConsoleBuffer(DWORD which) : which_(which) {
    buffer_ = NewBuffer();
    if (buffer_ == INVALID_HANDLE_VALUE) {
      // No usable console (output redirected, or a console-less start):
      // make one of our own.
      ::FreeConsole();
      if (::AllocConsole()) buffer_ = NewBuffer();
    }
    if (buffer_ == INVALID_HANDLE_VALUE) return;
    savedCP_ = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(437);
    saved_ = ::GetStdHandle(which_);
    ::SetStdHandle(which_, buffer_);
  }
  ~ConsoleBuffer() {
    if (!ok()) return;
    ::SetStdHandle(which_, saved_);
    ::SetConsoleOutputCP(savedCP_);
    ::CloseHandle(buffer_);
  }
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

  bool ok() const { return buffer_ != INVALID_HANDLE_VALUE; }
  // The first `n` characters of row `row` as the console shows them.
  std::wstring Row(SHORT row, DWORD n) const {
    std::wstring out(n, L'\0');
    DWORD got = 0;
    ::ReadConsoleOutputCharacterW(buffer_, out.data(), n, COORD{0, row}, &got);
    out.resize(got);
    return out;
  }

 private:
  static HANDLE NewBuffer() {
    return ::CreateConsoleScreenBuffer(
        GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  }

  DWORD which_;
  HANDLE buffer_ = INVALID_HANDLE_VALUE;
  HANDLE saved_ = nullptr;
  UINT savedCP_ = 0;
};

}  // namespace sorix::testing

#endif  // SORIX_TESTS_WINDOWS_TEST_UTIL_H_
