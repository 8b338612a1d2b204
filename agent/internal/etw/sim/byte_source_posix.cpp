/*
 * Reads files through POSIX descriptors; OpenFileSource hands each one it opens to a FileSource,
 * which closes it on destruction.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/sys/file.h"

namespace sorix::etw {
namespace {

class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A copy would close the same descriptor twice.
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override { ::close(fd_); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    // A single read may return less than asked before the end, so this repeats until `out` is full
    // or read gives 0.
    while (got < out.size()) {
      const ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
      if (n < 0) {
        // Interrupted by a signal before any byte arrived, so `got` still holds.
        if (errno == EINTR) continue;
        return base::Fail(sys::PathError("read", path_, errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  int fd_;
  std::string path_;  // for error texts
};

}  // namespace

base::Result<std::unique_ptr<ByteSource>> OpenFileSource(
    const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(sys::PathError("open", path, errno));
  return std::make_unique<FileSource>(fd, path);
}

}  // namespace sorix::etw
