#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/sys/file.h"
#include "agent/internal/sys/sys.h"

namespace sorix::sys {

std::uint32_t CurrentPID() { return static_cast<std::uint32_t>(::getpid()); }

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return base::Fail(base::Error("hostname: " + ErrorText(errno), errno));
  }
  return std::string(buf);
}

DosDeviceMap ReadDosDevices() { return {}; }

}  // namespace sorix::sys
