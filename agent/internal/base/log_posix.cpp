#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agent/internal/base/log.h"

namespace sorix::base {
namespace {

class StderrOutput : public LogOutput {
 public:
  void Write(std::string_view entry) override {
    while (!entry.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, entry.data(), entry.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report it
      entry.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

std::shared_ptr<LogOutput> StderrLogOutput() {
  static const auto out = std::make_shared<StderrOutput>();
  return out;
}

std::string LocalTimestampPrefix() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace sorix::base
