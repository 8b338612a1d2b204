#include <windows.h>

#include <cstdio>

#include "agent/internal/base/console_windows.h"
#include "agent/internal/base/log.h"

namespace sorix::base {
namespace {

class StderrOutput : public LogOutput {
 public:
  void Write(std::string_view entry) override {
    // Asked each time: the handle is whatever standard error is now, and a
    // process without a console has none.
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    // A console gets the text as UTF-16; anything else (a file, a pipe)
    // gets the UTF-8 bytes as they are.
    if (win::IsConsole(h)) {
      (void)win::WriteConsoleUtf8(h, entry);  // nowhere left to report it
      return;
    }
    while (!entry.empty()) {
      DWORD n = 0;
      const DWORD chunk =
          entry.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(entry.size());
      if (!::WriteFile(h, entry.data(), chunk, &n, nullptr) || n == 0) {
        return;  // nowhere left to report it
      }
      entry.remove_prefix(n);
    }
  }
};

}  // namespace

std::shared_ptr<LogOutput> StderrLogOutput() {
  static const auto out = std::make_shared<StderrOutput>();
  return out;
}

std::string LocalTimestampPrefix() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u ", t.wYear,
                t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return buf;
}

}  // namespace sorix::base
