// Facts about the running process and machine.
#ifndef SORIX_AGENT_INTERNAL_SYS_SYS_H_
#define SORIX_AGENT_INTERNAL_SYS_SYS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"

namespace sorix::sys {

// The OS's ID of this process.
std::uint32_t CurrentPID();

// Whether a running process other than this one has an ID that leaves
// `rest` when divided by `modulus` (which is not zero). When the OS cannot
// tell, the answer is true: a caller uses it to decide that something of
// such a process may be removed.
bool OtherProcessMayHaveID(std::uint32_t rest, std::uint32_t modulus);

// The program's arguments, its name first, as UTF-8: `argv` as main got it
// on POSIX; on Windows, where `argv` is in the ANSI code page and so cannot
// hold every path, the process's UTF-16 command line split the same way.
std::vector<std::string> CommandLine(int argc, char** argv);

// The value of the environment variable `name` (ASCII), UTF-8; none when
// it is not set. On Windows it is read as UTF-16, so that it holds any
// character whatever the ANSI code page; a value that is not valid UTF-16
// gets U+FFFD where it is broken.
std::optional<std::string> Getenv(const std::string& name);

// The machine's host name (on Windows its physical DNS host name), UTF-8.
base::Result<std::string> Hostname();

// The machine's DOS device table: for each drive letter that names a device,
// the device path and the drive, for example {"\Device\HarddiskVolume3",
// "C:"}. Empty where the OS has no such table.
using DosDeviceMap = std::vector<std::pair<std::string, std::string>>;
DosDeviceMap ReadDosDevices();

}  // namespace sorix::sys

#endif  // SORIX_AGENT_INTERNAL_SYS_SYS_H_
