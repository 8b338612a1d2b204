// Files and standard streams, with errors as values. The one place where OS
// file calls and OS error numbers live; file_posix.cpp and file_windows.cpp
// implement it.
#ifndef SORIX_AGENT_INTERNAL_SYS_FILE_H_
#define SORIX_AGENT_INTERNAL_SYS_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"

namespace sorix::sys {

// The error of a failed OS call, in the form "OP PATH: reason" (for example
// "open /x/y: no such file or directory"); `code` is the OS error number.
base::Error PathError(std::string_view op, std::string_view path,
                      std::int64_t code);

// The OS's text for an error number: on POSIX strerror's, starting in lower
// case; on Windows FormatMessageW's as it is, without its line break.
std::string ErrorText(std::int64_t code);

// A file open for writing. Not safe for concurrent use of one object.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Hands all of `data` to the file; an empty `data` writes nothing.
  virtual base::Result<void> Write(std::string_view data) = 0;
  // Flushes the file's data to the disk.
  virtual base::Result<void> Sync() = 0;
  // Closes the file; later writes fail.
  virtual base::Result<void> Close() = 0;
};

// An open file or a standard stream. Move-only; a file opened here is closed
// when the object dies, a standard stream never is. Not safe for concurrent
// use of one object.
class File final : public WritableFile {
 public:
  using Handle = std::intptr_t;  // a file descriptor or a Windows HANDLE

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  static File Stdout();
  static File Stderr();

  bool valid() const { return handle_ != kInvalid; }

  // Hands all of `data` to the OS: one write request, repeated only for what
  // a short write left over. An empty `data` writes nothing. On Windows a
  // standard stream that is a console gets `data` (UTF-8) as UTF-16 text;
  // redirected, it gets the bytes as they are.
  base::Result<void> Write(std::string_view data) override;
  // Flushes the file's data to the disk.
  base::Result<void> Sync() override;
  // Closes a file opened here; does nothing for a standard stream. The
  // object is invalid afterwards either way.
  base::Result<void> Close() override;

 private:
  static constexpr Handle kInvalid = -1;
  File(Handle h, bool owned, std::string path, bool console = false)
      : handle_(h), owned_(owned), console_(console), path_(std::move(path)) {}
  friend base::Result<File> OpenAppend(const std::string& path);
  friend base::Result<File> CreateNew(const std::string& path);
  friend base::Result<std::string> ReadFile(const std::string& path);

  Handle handle_ = kInvalid;
  bool owned_ = false;
  // A Windows console, known when the stream is taken; POSIX has no use
  // for it.
  [[maybe_unused]] bool console_ = false;
  std::string path_;  // for error texts
};

// Opens `path` for appending, creating it (permission 0600) when missing and
// never truncating it. The error is "open PATH: reason".
//
// Permission 0600 here and below is, on Windows, a protected DACL that lets
// only the process's user, SYSTEM and Administrators in (0700 the same,
// inherited by what the directory holds). Only what the call creates gets
// it: an existing file or directory keeps its mode or its ACL.
base::Result<File> OpenAppend(const std::string& path);

// Creates `path` for writing with permission 0600; fails when it exists.
base::Result<File> CreateNew(const std::string& path);

// The whole content of the file at `path`.
base::Result<std::string> ReadFile(const std::string& path);

// Creates the directory `path` and its missing parents; a directory made here
// gets permission 0700 (owner only). An existing directory is fine.
base::Result<void> MakeDirs(const std::string& path);

// Whether the file at `path` is not empty and its last byte is not a line
// feed. A file that cannot be read for this (missing, or readable by no one
// but its writer) gives false: there is nothing to mend that we can see.
bool EndsInPartialLine(const std::string& path);

// The whole content of the file at `path` if it is a regular file; nullopt,
// without reading, when it is anything else: a FIFO or a device (opened
// without waiting for a writer), a directory, or a symbolic link, which is
// never followed. The error is that of the open or the read.
base::Result<std::optional<std::string>> ReadRegularFile(
    const std::string& path);

// Renames `from` to `path`, replacing a file of that name, and has the new
// name on the disk before it returns: on POSIX the directory is flushed to
// the disk after the rename, on Windows the move is written through. The
// error is "rename FROM: reason" or "sync DIR: reason".
base::Result<void> RenameDurably(const std::string& from,
                                 const std::string& path);

// Removes the file (not a directory) at `path`; a symbolic link is removed
// itself, never what it points to. The error is "remove PATH: reason".
base::Result<void> RemoveFile(const std::string& path);

// One entry of a directory, as the directory itself tells its type: a
// symbolic link (or on Windows any reparse point) is kOther, whatever it
// points to.
struct DirEntry {
  enum class Type { kRegular, kDirectory, kOther };
  std::string name;  // UTF-8, never "." or ".."
  Type type = Type::kOther;
};

// The entries of the directory `path`, in no particular order. The error is
// "open PATH: reason" or "read PATH: reason".
base::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

}  // namespace sorix::sys

#endif  // SORIX_AGENT_INTERNAL_SYS_FILE_H_
