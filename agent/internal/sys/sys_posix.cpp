#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/sys/file.h"
#include "agent/internal/sys/sys.h"

namespace sorix::sys {

std::uint32_t CurrentPID() { return static_cast<std::uint32_t>(::getpid()); }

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
