#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "agent/internal/sys/file.h"
#include "agent/internal/sys/sys.h"

namespace sorix::sys {

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::uint32_t CurrentPID() { return static_cast<std::uint32_t>(::getpid()); }

bool OtherProcessMayHaveID(std::uint32_t rest, std::uint32_t modulus) {
  // Linux's highest process ID, 2^22 at most; where it cannot be read, that
  // bound holds as well for the other systems this builds on.
  std::uint64_t max = 1u << 22;
  if (std::ifstream in("/proc/sys/kernel/pid_max"); in) in >> max;
  const std::uint64_t self = CurrentPID();
  for (std::uint64_t pid = rest; pid <= max; pid += modulus) {
    if (pid == 0 || pid == self) continue;
    // Signal 0 only asks: EPERM is a process we may not signal, alive all
    // the same.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return true;
  }
  return false;
}

std::vector<std::string> CommandLine(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i)
    out.emplace_back(argv[i]);
  return out;
}

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return base::Fail(base::Error("hostname: " + ErrorText(errno), errno));
  }
  return std::string(buf);
}

DosDeviceMap ReadDosDevices() { return {}; }

}  // namespace sorix::sys
