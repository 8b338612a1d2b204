#include <windows.h>

#include <algorithm>

#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/win32.h"

namespace sorix::etw {
namespace {

class FileSource final : public ByteSource {
 public:
  FileSource(sys::win::ScopedHandle h, std::string path)
      : h_(std::move(h)), path_(std::move(path)) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      const DWORD want =
          static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
      DWORD n = 0;
      if (!::ReadFile(h_.get(), out.data() + got, want, &n, nullptr)) {
        const DWORD code = ::GetLastError();
        // A pipe whose writer has gone has ended, as a file does.
        if (code == ERROR_BROKEN_PIPE) break;
        return base::Fail(sys::PathError("read", path_, code));
      }
      if (n == 0) break;
      got += n;
    }
    return got;
  }

 private:
  sys::win::ScopedHandle h_;
  std::string path_;  // for error texts
};

}  // namespace

base::Result<std::unique_ptr<ByteSource>> OpenFileSource(
    const std::string& path) {
  // Others may go on writing, renaming or deleting the file: a trace log
  // being copied or still being written is read as far as it goes.
  sys::win::ScopedHandle h(::CreateFileW(
      sys::win::Widen(path).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.valid()) {
    return base::Fail(sys::PathError("open", path, ::GetLastError()));
  }
  return std::make_unique<FileSource>(std::move(h), path);
}

}  // namespace sorix::etw
