#include "agent/internal/sink/collector/spool.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "agent/internal/sys/sys.h"

namespace sorix::sink {
namespace {

constexpr std::string_view kSpoolSuffix = ".ndjson";
constexpr std::string_view kTemporarySuffix = ".ndjson.tmp";
constexpr std::string_view kRejectedSuffix = ".rejected";
// The process part of a spool file's name is the process ID modulo this.
constexpr std::uint32_t kPIDModulus = 1000000;

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

struct NameParts {
  std::int64_t ns = 0;
  std::uint32_t pid = 0;
};

// The two numbers of a name "<ns>-<6 digits>" followed by `suffix`.
std::optional<NameParts> ParseName(std::string_view name,
                                   std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view ns = name.substr(0, dash);
  const std::string_view pid = name.substr(dash + 1);
  if (!AllDigits(ns) || pid.size() != 6 || !AllDigits(pid)) {
    return std::nullopt;
  }
  NameParts parts;
  if (std::from_chars(ns.data(), ns.data() + ns.size(), parts.ns).ec !=
      std::errc()) {
    return std::nullopt;
  }
  std::from_chars(pid.data(), pid.data() + pid.size(), parts.pid);
  return parts;
}

std::string FormatName(std::int64_t ns) {
  char name[64];
  std::snprintf(name, sizeof name, "%" PRId64 "-%06" PRIu32 ".ndjson", ns,
                sys::CurrentPID() % kPIDModulus);
  return name;
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::int64_t Spool::SystemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Spool::Spool(sys::Disk& disk, std::string dir, std::size_t maxFiles,
             std::size_t maxFileBytes, WallClock wallClock)
    : disk_(disk),
      dir_(std::move(dir)),
      maxFiles_(std::max<std::size_t>(maxFiles, 1)),
      maxFileBytes_(maxFileBytes),
      wallClock_(wallClock) {}

void Spool::RemoveStaleTemporaries() {
  auto entries = disk_.ReadDir(dir_);
  if (!entries) return;
  // A process that is gone cannot finish its temporary files, and what they
  // hold was never more than a batch in its memory. The ID in a name is cut
  // to six digits, so a name is kept while any running process could be
  // its writer.
  std::map<std::uint32_t, bool> live;
  for (const sys::DirEntry& e : *entries) {
    if (e.type != sys::DirEntry::Type::kRegular || !e.name.starts_with('.')) {
      continue;
    }
    const auto parts =
        ParseName(std::string_view(e.name).substr(1), kTemporarySuffix);
    if (!parts) continue;
    auto [at, added] = live.try_emplace(parts->pid, false);
    if (added) at->second = sys::OtherProcessMayHaveID(parts->pid, kPIDModulus);
    if (!at->second) (void)disk_.RemoveFile(sys::JoinPath(dir_, e.name));
  }
}

std::string Spool::NewName(const std::vector<std::string>& files) const {
  // Names come from the wall clock, which can step back (a machine reverted
  // to a snapshot, a large time correction): a name is then taken one
  // nanosecond after the newest one, so that new batches still sort last,
  // are sent last and trimmed last. The same rule keeps two batches of one
  // clock tick apart.
  std::int64_t ns = wallClock_();
  for (const auto& path : files) {
    const auto parts = ParseName(BaseName(path), kSpoolSuffix);
    if (parts && parts->ns >= ns && parts->ns < INT64_MAX) ns = parts->ns + 1;
  }
  return FormatName(ns);
}

base::Result<void> Spool::WriteWhole(const std::string& path,
                                     std::string_view first,
                                     std::string_view second) {
  // The temporary file carries this process's ID, so that a start of
  // another run never takes it for one that a dead process left: a new
  // file's own name does, another file's may not.
  const std::string_view name = BaseName(path);
  const auto parts = ParseName(name, kSpoolSuffix);
  const std::string tmp = sys::JoinPath(
      dir_, "." +
                (parts && parts->pid == sys::CurrentPID() % kPIDModulus
                     ? std::string(name)
                     : FormatName(wallClock_())) +
                ".tmp");
  auto f = disk_.CreateNew(tmp);
  if (!f) {
    // Left over from a crash of a process that had this ID before.
    (void)disk_.RemoveFile(tmp);
    f = disk_.CreateNew(tmp);
    if (!f) return base::Fail(f.error());
  }
  base::Result<void> r = (*f)->Write(first);
  if (r && !second.empty()) r = (*f)->Write(second);
  // On the disk before it has its name: a power cut must not leave a name
  // that holds less than the whole batch.
  if (r) r = (*f)->Sync();
  if (auto c = (*f)->Close(); r && !c) r = c;
  if (r) r = disk_.RenameDurably(tmp, path);
  // After a rename whose flush failed there is no temporary left to remove:
  // the file is whole under its name, though maybe not yet on the disk, and
  // the result says so.
  if (!r) (void)disk_.RemoveFile(tmp);
  return r;
}

Spool::Written Spool::Put(std::string_view body) {
  const auto files = Files(nullptr);
  // A small batch joins the newest file while that stays within the limit,
  // so that the file limit holds several batches' worth of records. Only a
  // file this spool wrote itself is joined: one of an earlier run may be
  // in the middle of being sent by it (a service restart).
  if (!files.empty() && files.back() == lastWritten_ &&
      body.size() < maxFileBytes_) {
    const std::string& newest = files.back();
    auto old = disk_.ReadRegularFile(newest);
    if (old && *old && (*old)->size() + body.size() <= maxFileBytes_ &&
        ((*old)->empty() || (*old)->back() == '\n')) {
      // A join needs room for the old content twice until the rename; on a
      // disk too full for that, the batch may still fit on its own.
      if (WriteWhole(newest, **old, body)) {
        Trim();
        return {newest, {}};
      }
    }
  }
  Written w{sys::JoinPath(dir_, NewName(files)), {}};
  w.result = WriteWhole(w.path, body, {});
  if (w.result) {
    lastWritten_ = w.path;
    Trim();
  }
  return w;
}

std::vector<std::string> Spool::Files(std::vector<std::string>* skipped) const {
  auto entries = disk_.ReadDir(dir_);
  if (!entries) return {};
  // Every entry's name is a plain one (the listing gives no "." or ".."),
  // so each joins the directory as "x" does: the cleaned directory part is
  // worked out once, not for every file.
  std::string dir = sys::JoinPath(dir_, "x");
  dir.pop_back();
  std::vector<std::string> files;
  for (const sys::DirEntry& e : *entries) {
    if (!e.name.ends_with(kSpoolSuffix)) continue;
    // The entry's own type, from the listing: a symbolic link is not a file
    // of ours, whatever it points to.
    if (e.type == sys::DirEntry::Type::kRegular) {
      files.push_back(dir + e.name);
    } else if (e.type == sys::DirEntry::Type::kOther && skipped != nullptr) {
      skipped->push_back(dir + e.name);
    }
  }
  std::sort(files.begin(), files.end());
  if (skipped != nullptr) std::sort(skipped->begin(), skipped->end());
  return files;
}

void Spool::Trim() {
  const auto files = Files(nullptr);
  if (files.size() <= maxFiles_) return;
  for (std::size_t i = 0; i < files.size() - maxFiles_; ++i) {
    (void)disk_.RemoveFile(files[i]);
  }
}

base::Result<std::optional<std::string>> Spool::Read(const std::string& path) {
  return disk_.ReadRegularFile(path);
}

base::Result<void> Spool::Rewrite(const std::string& path,
                                  std::string_view lines) {
  return WriteWhole(path, lines, {});
}

base::Result<std::string> Spool::SetAside(const std::string& path) {
  std::string aside = path + std::string(kRejectedSuffix);
  if (auto r = disk_.RenameDurably(path, aside); !r)
    return base::Fail(r.error());
  return aside;
}

base::Result<void> Spool::Remove(const std::string& path) {
  return disk_.RemoveFile(path);
}

}  // namespace sorix::sink
