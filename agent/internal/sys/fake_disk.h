// An in-memory Disk for tests. It keeps a tree of directories, regular
// files and entries of other kinds (a FIFO, a link), notes every call that
// changes or reads it, and injects the faults of a real disk: a write that
// runs out of space (the part that fits is written, then the write fails
// with the OS's error for a full disk), a rename, a flush to the disk or a
// read that fails. Paths are compared after cleaning; "/" always exists.
#ifndef SORIX_AGENT_INTERNAL_SYS_FAKE_DISK_H_
#define SORIX_AGENT_INTERNAL_SYS_FAKE_DISK_H_

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/sys/disk.h"
#include "agent/internal/sys/file.h"

namespace sorix::sys {

// Every method may be called from any thread.
class FakeDisk final : public Disk {
 public:
  enum class Kind { kFile, kDir, kOther };

  // --- Setting up ---------------------------------------------------------

  void AddDir(const std::string& path) {
    std::lock_guard lock(mu_);
    for (std::string p = key(path); p != parent(p); p = parent(p)) {
      nodes_.try_emplace(p, node{Kind::kDir, ""});
    }
  }
  // A regular file; its directory must exist.
  void AddFile(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    nodes_[key(path)] = node{Kind::kFile, std::move(content)};
  }
  // An entry that is neither a regular file nor a directory: a FIFO, a
  // device or a symbolic link, which the listing reports as such.
  void AddOther(const std::string& path) {
    std::lock_guard lock(mu_);
    nodes_[key(path)] = node{Kind::kOther, ""};
  }

  // --- Faults -------------------------------------------------------------

  // Bytes the disk can still take, for all files together; nullopt (the
  // start) for no limit. A write that does not fit writes what fits and
  // fails with "write PATH: " and the OS's text for `code`, by default its
  // full-disk error.
  void SetSpaceLeft(std::optional<std::size_t> bytes,
                    std::int64_t code = ENOSPC) {
    std::lock_guard lock(mu_);
    spaceLeft_ = bytes;
    noSpaceCode_ = code;
  }
  // Every later rename fails with "rename FROM: " and the OS's text for
  // `code`, leaving both names as they were; nullopt ends that.
  void FailRenames(std::optional<std::int64_t> code) {
    std::lock_guard lock(mu_);
    renameError_ = code;
  }
  // Every later flush of a file to the disk fails with "sync PATH: ...".
  void FailSyncs(std::optional<std::int64_t> code) {
    std::lock_guard lock(mu_);
    syncError_ = code;
  }
  // Every later read of the file at `path` fails with "open PATH: " and the
  // OS's text for `code` (a file without the right to read it, or one that
  // a scanner holds open); nullopt ends that.
  void FailReads(const std::string& path, std::optional<std::int64_t> code) {
    std::lock_guard lock(mu_);
    if (code) {
      readErrors_[key(path)] = *code;
    } else {
      readErrors_.erase(key(path));
    }
  }

  // --- Looking ------------------------------------------------------------

  // The content of the regular file at `path`; nullopt for anything else.
  std::optional<std::string> Content(const std::string& path) {
    std::lock_guard lock(mu_);
    const auto it = nodes_.find(key(path));
    if (it == nodes_.end() || it->second.kind != Kind::kFile) {
      return std::nullopt;
    }
    return it->second.content;
  }
  bool Exists(const std::string& path) {
    std::lock_guard lock(mu_);
    return nodes_.contains(key(path));
  }
  // The names in the directory `dir`, sorted.
  std::vector<std::string> Names(const std::string& dir) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [p, n] : nodes_) {
      if (p != key(dir) && parent(p) == key(dir)) out.push_back(name(p));
    }
    return out;
  }
  // Every call so far, one line each: "create P", "append P", "write P N"
  // (N bytes taken), "sync P", "close P", "mkdirs P", "read P", "rename A
  // B", "remove P", "list P", with the paths as the caller gave them.
  std::vector<std::string> Ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }

  // --- Disk ---------------------------------------------------------------

  base::Result<std::unique_ptr<WritableFile>> OpenAppend(
      const std::string& path) override {
    std::lock_guard lock(mu_);
    ops_.push_back("append " + path);
    if (auto bad = parentProblem(path)) {
      return base::Fail(PathError("open", path, *bad));
    }
    auto [it, added] = nodes_.try_emplace(key(path), node{Kind::kFile, ""});
    if (it->second.kind == Kind::kDir) {
      return base::Fail(PathError("open", path, EISDIR));
    }
    return std::unique_ptr<WritableFile>(new file(this, path));
  }

  base::Result<std::unique_ptr<WritableFile>> CreateNew(
      const std::string& path) override {
    std::lock_guard lock(mu_);
    ops_.push_back("create " + path);
    if (auto bad = parentProblem(path)) {
      return base::Fail(PathError("open", path, *bad));
    }
    if (!nodes_.try_emplace(key(path), node{Kind::kFile, ""}).second) {
      return base::Fail(PathError("open", path, EEXIST));
    }
    return std::unique_ptr<WritableFile>(new file(this, path));
  }

  base::Result<void> MakeDirs(const std::string& path) override {
    std::lock_guard lock(mu_);
    ops_.push_back("mkdirs " + path);
    std::vector<std::string> chain;
    for (std::string p = key(path); p != parent(p); p = parent(p)) {
      chain.push_back(p);
    }
    for (auto p = chain.rbegin(); p != chain.rend(); ++p) {
      const auto it = nodes_.find(*p);
      if (it == nodes_.end()) {
        nodes_[*p] = node{Kind::kDir, ""};
      } else if (it->second.kind != Kind::kDir) {
        return base::Fail(PathError("mkdir", *p, ENOTDIR));
      }
    }
    return {};
  }

  bool EndsInPartialLine(const std::string& path) override {
    std::lock_guard lock(mu_);
    const auto it = nodes_.find(key(path));
    return it != nodes_.end() && it->second.kind == Kind::kFile &&
           !it->second.content.empty() && it->second.content.back() != '\n';
  }

  base::Result<std::optional<std::string>> ReadRegularFile(
      const std::string& path) override {
    std::lock_guard lock(mu_);
    ops_.push_back("read " + path);
    if (const auto bad = readErrors_.find(key(path));
        bad != readErrors_.end()) {
      return base::Fail(PathError("open", path, bad->second));
    }
    const auto it = nodes_.find(key(path));
    if (it == nodes_.end()) return base::Fail(PathError("open", path, ENOENT));
    if (it->second.kind != Kind::kFile) return std::nullopt;
    return std::optional<std::string>(it->second.content);
  }

  base::Result<void> RenameDurably(const std::string& from,
                                   const std::string& path) override {
    std::lock_guard lock(mu_);
    ops_.push_back("rename " + from + " " + path);
    if (renameError_)
      return base::Fail(PathError("rename", from, *renameError_));
    const auto it = nodes_.find(key(from));
    if (it == nodes_.end())
      return base::Fail(PathError("rename", from, ENOENT));
    if (auto bad = parentProblem(path)) {
      return base::Fail(PathError("rename", from, *bad));
    }
    node n = std::move(it->second);
    nodes_.erase(it);
    nodes_[key(path)] = std::move(n);
    return {};
  }

  base::Result<void> RemoveFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    ops_.push_back("remove " + path);
    const auto it = nodes_.find(key(path));
    if (it == nodes_.end())
      return base::Fail(PathError("remove", path, ENOENT));
    if (it->second.kind == Kind::kDir) {
      return base::Fail(PathError("remove", path, EISDIR));
    }
    nodes_.erase(it);
    return {};
  }

  base::Result<std::vector<DirEntry>> ReadDir(
      const std::string& path) override {
    std::lock_guard lock(mu_);
    ops_.push_back("list " + path);
    const std::string dir = key(path);
    const auto it = nodes_.find(dir);
    if (dir != parent(dir) && it == nodes_.end()) {
      return base::Fail(PathError("open", path, ENOENT));
    }
    if (it != nodes_.end() && it->second.kind != Kind::kDir) {
      return base::Fail(PathError("open", path, ENOTDIR));
    }
    std::vector<DirEntry> out;
    for (const auto& [p, n] : nodes_) {
      if (p == dir || parent(p) != dir) continue;
      out.push_back({name(p), n.kind == Kind::kFile ? DirEntry::Type::kRegular
                              : n.kind == Kind::kDir
                                  ? DirEntry::Type::kDirectory
                                  : DirEntry::Type::kOther});
    }
    return out;
  }

 private:
  struct node {
    Kind kind;
    std::string content;
  };

  // A file opened here; it writes into the node of its path for as long as
  // that path names a regular file.
  class file final : public WritableFile {
   public:
    file(FakeDisk* disk, std::string path)
        : disk_(disk), path_(std::move(path)) {}
    base::Result<void> Write(std::string_view data) override {
      std::lock_guard lock(disk_->mu_);
      if (closed_) return base::Fail(PathError("write", path_, EBADF));
      std::size_t n = data.size();
      if (disk_->spaceLeft_) n = std::min(n, *disk_->spaceLeft_);
      disk_->ops_.push_back("write " + path_ + " " + std::to_string(n));
      const auto it = disk_->nodes_.find(key(path_));
      if (it != disk_->nodes_.end() && it->second.kind == Kind::kFile) {
        it->second.content.append(data.substr(0, n));
      }
      if (disk_->spaceLeft_) *disk_->spaceLeft_ -= n;
      if (n < data.size()) {
        return base::Fail(PathError("write", path_, disk_->noSpaceCode_));
      }
      return {};
    }
    base::Result<void> Sync() override {
      std::lock_guard lock(disk_->mu_);
      disk_->ops_.push_back("sync " + path_);
      if (closed_) return base::Fail(PathError("sync", path_, EBADF));
      if (disk_->syncError_) {
        return base::Fail(PathError("sync", path_, *disk_->syncError_));
      }
      return {};
    }
    base::Result<void> Close() override {
      std::lock_guard lock(disk_->mu_);
      if (closed_) return {};
      disk_->ops_.push_back("close " + path_);
      closed_ = true;
      return {};
    }

   private:
    FakeDisk* disk_;
    const std::string path_;
    bool closed_ = false;  // guarded by disk_->mu_
  };

  static std::string key(std::string_view path) {
    std::filesystem::path p =
        std::filesystem::path(std::u8string(path.begin(), path.end()))
            .lexically_normal();
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    const std::u8string s = p.generic_u8string();
    return std::string(s.begin(), s.end());
  }
  static std::string parent(const std::string& k) {
    const std::u8string s =
        std::filesystem::path(std::u8string(k.begin(), k.end()))
            .parent_path()
            .generic_u8string();
    return std::string(s.begin(), s.end());
  }
  static std::string name(const std::string& k) {
    const std::u8string s =
        std::filesystem::path(std::u8string(k.begin(), k.end()))
            .filename()
            .u8string();
    return std::string(s.begin(), s.end());
  }
  // Why a file cannot be made at `path`: its directory is missing or is
  // not one. Called with mu_ held.
  std::optional<int> parentProblem(const std::string& path) const {
    const std::string dir = parent(key(path));
    if (dir == parent(dir)) return std::nullopt;  // the root
    const auto it = nodes_.find(dir);
    if (it == nodes_.end()) return ENOENT;
    if (it->second.kind != Kind::kDir) return ENOTDIR;
    return std::nullopt;
  }

  std::mutex mu_;
  std::map<std::string, node> nodes_;  // by cleaned path; guarded by mu_
  std::vector<std::string> ops_;       // guarded by mu_
  std::optional<std::size_t> spaceLeft_;
  std::int64_t noSpaceCode_ = ENOSPC;
  std::optional<std::int64_t> renameError_;
  std::optional<std::int64_t> syncError_;
  std::map<std::string, std::int64_t> readErrors_;  // by cleaned path
};

}  // namespace sorix::sys

#endif  // SORIX_AGENT_INTERNAL_SYS_FAKE_DISK_H_
