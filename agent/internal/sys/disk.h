// Files as a seam: the file sink, the collector's spool and the log file go
// through a Disk, so that tests can run them on an in-memory one
// (fake_disk.h) that fails a write for lack of space, fails a rename or
// holds a FIFO. The real one hands every call to the functions of file.h.
#ifndef SORIX_AGENT_INTERNAL_SYS_DISK_H_
#define SORIX_AGENT_INTERNAL_SYS_DISK_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/sys/file.h"

namespace sorix::sys {

// Each method does what the function of the same name in file.h does, with
// the same error texts. Safe to use from several threads.
class Disk {
 public:
  virtual ~Disk() = default;

  virtual base::Result<std::unique_ptr<WritableFile>> OpenAppend(
      const std::string& path) = 0;
  virtual base::Result<std::unique_ptr<WritableFile>> CreateNew(
      const std::string& path) = 0;
  virtual base::Result<void> MakeDirs(const std::string& path) = 0;
  virtual bool EndsInPartialLine(const std::string& path) = 0;
  virtual base::Result<std::optional<std::string>> ReadRegularFile(
      const std::string& path) = 0;
  virtual base::Result<void> RenameDurably(const std::string& from,
                                           const std::string& path) = 0;
  virtual base::Result<void> RemoveFile(const std::string& path) = 0;
  virtual base::Result<std::vector<DirEntry>> ReadDir(
      const std::string& path) = 0;
};

// The machine's file system. Lives until the process ends.
Disk& RealDisk();

// `dir` and `name` joined with one separator of the platform and the result
// cleaned ("a/./b/../c" is "a/c"). Both are UTF-8, and so is the result.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace sorix::sys

#endif  // SORIX_AGENT_INTERNAL_SYS_DISK_H_
