/*
 * Implements file.h on POSIX descriptors and turns a failing call's errno into an error value
 * through PathError. Opens go through OpenFd, which hands back a raw descriptor that the caller
 * must at once give an owner: a File, a ScopedFd or a directory stream. Opens, reads and writes
 * interrupted by a signal are repeated, so callers don't see EINTR from them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/internal/sys/file.h"

namespace sorix::sys {

std::string ErrorText(std::int64_t code) {
  std::string text = std::strerror(static_cast<int>(code));
  // The first letter is lowered only when the second is not a capital: "No such file" becomes "no
  // such file", while a text that starts with an acronym such as "RPC" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

base::Error PathError(std::string_view op, std::string_view path,
                      std::int64_t code) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrorText(code));
  return base::Error(std::move(msg), code);
}

File::File(File&& other) noexcept
    : handle_(other.handle_),
      owned_(other.owned_),
      path_(std::move(other.path_)) {
  // The source gives up the descriptor, so its destructor has nothing to close and the descriptor
  // is closed only once.
  other.handle_ = kInvalid;
  other.owned_ = false;
}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the very descriptor the object is to keep.
  if (this != &other) {
    (void)Close();
    handle_ = other.handle_;
    owned_ = other.owned_;
    path_ = std::move(other.path_);
    other.handle_ = kInvalid;
    other.owned_ = false;
  }
  return *this;
}

// A close error is lost here; a caller who needs it must call Close first.
File::~File() { (void)Close(); }

File File::Stdout() { return File(STDOUT_FILENO, false, "/dev/stdout"); }
File File::Stderr() { return File(STDERR_FILENO, false, "/dev/stderr"); }

base::Result<void> File::Write(std::string_view data) {
  if (!valid()) return base::Fail(PathError("write", path_, EBADF));
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Nothing was taken, so `data` is unchanged and the same bytes are offered again.
      if (errno == EINTR) continue;
      return base::Fail(PathError("write", path_, errno));
    }
    // After a short write only the rest is sent: if 4 of 10 bytes were taken, the next request has
    // 6. An error later on leaves those 4 in the file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void> File::Sync() {
  if (!valid()) return base::Fail(PathError("sync", path_, EBADF));
  if (::fsync(static_cast<int>(handle_)) != 0) {
    return base::Fail(PathError("sync", path_, errno));
  }
  return {};
}

base::Result<void> File::Close() {
  if (!valid()) return {};
  const int fd = static_cast<int>(handle_);
  const bool owned = owned_;
  // The object lets go before the close, so a failed close is not tried again by the destructor;
  // by then the number could belong to another open file.
  handle_ = kInvalid;
  owned_ = false;
  if (owned && ::close(fd) != 0) {
    return base::Fail(PathError("close", path_, errno));
  }
  return {};
}

namespace {

base::Result<File::Handle> OpenFd(const std::string& path, int flags) {
  int fd;
  do {
    // The mode counts only when the call creates a file, and the umask can narrow it. O_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  return fd;
}

}  // namespace

base::Result<File> OpenAppend(const std::string& path) {
  auto fd = OpenFd(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return base::Fail(fd.error());
  return File(*fd, true, path);
}

base::Result<File> CreateNew(const std::string& path) {
  // O_EXCL makes the existence check and the creation one step, so two processes can't both create
  // the file.
  auto fd = OpenFd(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return base::Fail(fd.error());
  return File(*fd, true, path);
}

namespace {

// A descriptor closed when this dies, for the calls that need no File.
class ScopedFd {
 public:
  explicit ScopedFd(File::Handle fd) : fd_(static_cast<int>(fd)) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads from the descriptor's current offset until a read returns 0, and leaves closing it to the
// caller. After an error the part already read is dropped.
base::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenFd(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  File f(*fd, true, path);
  return ReadAll(static_cast<int>(*fd), path);
}

base::Result<std::optional<std::string>> ReadRegularFile(
    const std::string& path) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer; O_NOFOLLOW: a
  // symbolic link fails the open instead of being followed.
  auto fd = OpenFd(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) {
    // ELOOP is how O_NOFOLLOW reports a link, here an answer rather than an error.
    if (fd.error().code() == ELOOP) return std::nullopt;
    return base::Fail(fd.error());
  }
  ScopedFd f(*fd);
  struct stat st;
  // The open descriptor is examined, not the path, so what is checked is what is read even if the
  // name is replaced meanwhile.
  if (::fstat(f.get(), &st) != 0) {
    return base::Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto content = ReadAll(f.get(), path);
  if (!content) return base::Fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

bool EndsInPartialLine(const std::string& path) {
  auto fd = OpenFd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  ScopedFd f(*fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return false;
  }
  char last = '\n';
  // For "ab" (size 2) this reads offset 1, finds 'b' and gives true. If the file has shrunk since
  // fstat, pread returns 0 and the answer is false.
  return ::pread(f.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

base::Result<void> RenameDurably(const std::string& from,
                                 const std::string& path) {
  if (::rename(from.c_str(), path.c_str()) != 0) {
    return base::Fail(PathError("rename", from, errno));
  }
  // The rename is an entry of the directory: until the directory is on the
  // disk, a power cut can take the new name away again.
  const std::filesystem::path parent =
      std::filesystem::path(path).parent_path();
  // A bare name such as "a.log" has an empty parent, which means the current directory.
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  auto fd = OpenFd(dir, O_RDONLY | O_DIRECTORY);
  // Reworded from "open" to "sync". From here on the rename has already happened, so an error
  // doesn't mean that the old name is still there.
  if (!fd) return base::Fail(PathError("sync", dir, fd.error().code()));
  ScopedFd d(*fd);
  if (::fsync(d.get()) != 0) return base::Fail(PathError("sync", dir, errno));
  return {};
}

base::Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return base::Fail(PathError("remove", path, errno));
  }
  return {};
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  auto fd = OpenFd(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close, with errno saved first because close may change it.
  DIR* d = ::fdopendir(static_cast<int>(*fd));
  if (d == nullptr) {
    const int err = errno;
    ::close(static_cast<int>(*fd));
    return base::Fail(PathError("open", path, err));
  }
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type to a call of its own.
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // DT_LNK stands for whatever is neither file nor directory, as it ends up as kOther; so
        // does a type still unknown because fstatat failed.
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
                                     : DT_LNK;
      }
    }
    out.push_back({std::string(name), type == DT_REG ? DirEntry::Type::kRegular
                                      : type == DT_DIR
                                          ? DirEntry::Type::kDirectory
                                          : DirEntry::Type::kOther});
  }
  ::closedir(d);
  if (err != 0) return base::Fail(PathError("read", path, err));
  return out;
}

base::Result<void> MakeDirs(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) return {};
  std::string partial;
  for (const auto& part : p) {
    // For "/a/b" `partial` grows as "/", "/a", "/a/b"; the root and the empty part after a
    // trailing slash need no mkdir.
    partial = (std::filesystem::path(partial) / part).string();
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(PathError("mkdir", partial, errno));
    }
  }
  // EEXIST was accepted above without asking what exists, so a plain file in the last place is
  // caught only here.
  if (!std::filesystem::is_directory(p, ec)) {
    return base::Fail(PathError("mkdir", path, ENOTDIR));
  }
  return {};
}

}  // namespace sorix::sys
