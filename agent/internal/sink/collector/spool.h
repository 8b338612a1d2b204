// The collector's spool directory: batches the collector did not take, kept
// as files of NDJSON lines until a later drain delivers them. A file is named
// "<wall-clock ns>-<pid mod 1e6, 6 digits>.ndjson", so that name order is
// write order, and holds at most a byte limit of whole lines, so that every
// file is a request body the collector's front door takes. Files are written
// under a temporary name, flushed to the disk and only then renamed, so that
// a spool file is never seen cut short.
#ifndef SORIX_AGENT_INTERNAL_SINK_COLLECTOR_SPOOL_H_
#define SORIX_AGENT_INTERNAL_SINK_COLLECTOR_SPOOL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/sys/disk.h"

namespace sorix::sink {

// Not safe for concurrent use: the collector's flusher thread is its only
// user. Nothing coordinates two processes that share a directory.
class Spool {
 public:
  // Nanoseconds since 1970-01-01 UTC.
  using WallClock = std::int64_t (*)();
  static std::int64_t SystemNanos();

  // `disk` must outlive the spool; `dir` must exist when files are put.
  // Keeps at most `maxFiles` spool files (at least one) of at most
  // `maxFileBytes` each, unless a single line is longer.
  Spool(sys::Disk& disk, std::string dir, std::size_t maxFiles,
        std::size_t maxFileBytes, WallClock wallClock = SystemNanos);

  // Removes the temporary files that processes no longer running left
  // behind (a crash while a batch was being written).
  void RemoveStaleTemporaries();

  // Keeps `body` (whole NDJSON lines): appended to the newest spool file,
  // when this spool wrote it and both together stay within the byte limit
  // (the file is written anew, whole), else (or when that write fails) as
  // a new file whose name sorts
  // after every spool file of this form even when the clock went back; then
  // drops the oldest files beyond the limit. `path` is the file written, for
  // the error message; on failure the spool is as it was.
  struct Written {
    std::string path;
    base::Result<void> result;
  };
  Written Put(std::string_view body);

  // The spool files, oldest first: the regular files named "*.ndjson".
  // Entries of that name that are neither such a file nor a directory (a
  // link, a FIFO) go to `skipped` when it is given. Empty when the
  // directory cannot be listed.
  std::vector<std::string> Files(std::vector<std::string>* skipped) const;
  // Removes the oldest spool files beyond the limit; failures are ignored.
  void Trim();

  // The content of a spool file; nullopt when it is not a regular file.
  base::Result<std::optional<std::string>> Read(const std::string& path);
  // Replaces the content of the spool file `path` with `lines`, whole.
  base::Result<void> Rewrite(const std::string& path, std::string_view lines);
  // Renames the spool file `path` to `path` + ".rejected", a name that is
  // never sent or trimmed; gives that name.
  base::Result<std::string> SetAside(const std::string& path);
  base::Result<void> Remove(const std::string& path);

 private:
  // A name for a new file, later than every name of this form in `files`.
  std::string NewName(const std::vector<std::string>& files) const;
  // Writes `first` then `second` to a fresh temporary file and renames it
  // to `path` once it is on the disk.
  base::Result<void> WriteWhole(const std::string& path, std::string_view first,
                                std::string_view second);

  sys::Disk& disk_;
  const std::string dir_;
  const std::size_t maxFiles_;
  const std::size_t maxFileBytes_;
  const WallClock wallClock_;
  std::string lastWritten_;  // the last new file Put wrote
};

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_COLLECTOR_SPOOL_H_
