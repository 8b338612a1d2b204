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
  other.handle_ = kInvalid;
  other.owned_ = false;
}

File& File::operator=(File&& other) noexcept {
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

File::~File() { (void)Close(); }

File File::Stdout() { return File(STDOUT_FILENO, false, "/dev/stdout"); }
File File::Stderr() { return File(STDERR_FILENO, false, "/dev/stderr"); }

base::Result<void> File::Write(std::string_view data) {
  if (!valid()) return base::Fail(PathError("write", path_, EBADF));
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("write", path_, errno));
    }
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
  auto fd = OpenFd(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return base::Fail(fd.error());
  return File(*fd, true, path);
}

base::Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenFd(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  File f(*fd, true, path);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(*fd), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<void> MakeDirs(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) return {};
  std::string partial;
  for (const auto& part : p) {
    partial = (std::filesystem::path(partial) / part).string();
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(PathError("mkdir", partial, errno));
    }
  }
  if (!std::filesystem::is_directory(p, ec)) {
    return base::Fail(PathError("mkdir", path, ENOTDIR));
  }
  return {};
}

}  // namespace sorix::sys
