#include "agent/internal/sys/disk.h"

#include <filesystem>
#include <utility>

namespace sorix::sys {
namespace {

base::Result<std::unique_ptr<WritableFile>> Owned(base::Result<File> f) {
  if (!f) return base::Fail(std::move(f.error()));
  return std::make_unique<File>(std::move(*f));
}

class SystemDisk final : public Disk {
 public:
  base::Result<std::unique_ptr<WritableFile>> OpenAppend(
      const std::string& path) override {
    return Owned(sys::OpenAppend(path));
  }
  base::Result<std::unique_ptr<WritableFile>> CreateNew(
      const std::string& path) override {
    return Owned(sys::CreateNew(path));
  }
  base::Result<void> MakeDirs(const std::string& path) override {
    return sys::MakeDirs(path);
  }
  bool EndsInPartialLine(const std::string& path) override {
    return sys::EndsInPartialLine(path);
  }
  base::Result<std::optional<std::string>> ReadRegularFile(
      const std::string& path) override {
    return sys::ReadRegularFile(path);
  }
  base::Result<void> RenameDurably(const std::string& from,
                                   const std::string& path) override {
    return sys::RenameDurably(from, path);
  }
  base::Result<void> RemoveFile(const std::string& path) override {
    return sys::RemoveFile(path);
  }
  base::Result<std::vector<DirEntry>> ReadDir(
      const std::string& path) override {
    return sys::ReadDir(path);
  }
};

}  // namespace

Disk& RealDisk() {
  static Disk* disk = new SystemDisk();  // never destroyed: threads may use
  return *disk;                          // it until the process ends
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  namespace fs = std::filesystem;
  const auto u8 = [](std::string_view s) {
    return fs::path(std::u8string(s.begin(), s.end()));
  };
  const std::u8string joined =
      (u8(dir) / u8(name)).lexically_normal().u8string();
  return std::string(joined.begin(), joined.end());
}

}  // namespace sorix::sys
