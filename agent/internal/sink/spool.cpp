// The spool directory of the collector sink: one file per undelivered batch,
// named "<wall-clock ns>-<pid mod 1e6, 6 digits>.ndjson" so that name order
// is write order. It runs on the sink's flusher thread, except that the
// finisher's thread flushes, renames and trims after each new spool file.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "agent/internal/base/log.h"
#include "agent/internal/sink/collector.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/sys.h"

namespace sorix::sink {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSpoolSuffix = ".ndjson";
constexpr std::string_view kTemporarySuffix = ".ndjson.tmp";
// The process part of a spool file's name is the process ID modulo this.
constexpr std::uint32_t kPIDModulus = 1000000;

// `dir` and `name` joined with one separator, the result cleaned. Both are
// UTF-8, and so is the result, on every platform.
std::string Join(const std::string& dir, std::string_view name) {
  const auto u8 = [](std::string_view s) {
    return std::u8string(s.begin(), s.end());
  };
  const std::u8string joined =
      (fs::path(u8(dir)) / fs::path(u8(name))).lexically_normal().u8string();
  return std::string(joined.begin(), joined.end());
}

std::string SpoolFileName() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char name[64];
  std::snprintf(name, sizeof name, "%" PRId64 "-%06" PRIu32 ".ndjson",
                static_cast<std::int64_t>(ns), sys::CurrentPID() % kPIDModulus);
  return name;
}

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The process part of a temporary spool file's name,
// ".<ns>-<6 digits>.ndjson.tmp"; nullopt for any other name.
std::optional<std::uint32_t> TemporaryOwner(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) {
    return std::nullopt;
  }
  name.remove_prefix(1);
  name.remove_suffix(kTemporarySuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view ns = name.substr(0, dash);
  const std::string_view pid = name.substr(dash + 1);
  if (!AllDigits(ns) || pid.size() != 6 || !AllDigits(pid)) {
    return std::nullopt;
  }
  std::uint32_t owner = 0;
  std::from_chars(pid.data(), pid.data() + pid.size(), owner);
  return owner;
}

// Creates the temporary file `tmp` and writes `body` into it. A failure
// removes the file.
base::Result<sys::File> WriteTemporary(const std::string& tmp,
                                       std::span<const std::string_view> body) {
  auto f = sys::CreateNew(tmp);
  if (!f) {
    // Left over from a crash of a process that had this ID before.
    (void)sys::RemoveFile(tmp);
    f = sys::CreateNew(tmp);
    if (!f) return base::Fail(f.error());
  }
  for (const auto piece : body) {
    if (auto r = f->Write(piece); !r) {
      (void)f->Close();
      (void)sys::RemoveFile(tmp);
      return base::Fail(r.error());
    }
  }
  return f;
}

}  // namespace

void collectorSink::removeStaleTemporaries() {
  auto entries = sys::ReadDir(cfg.SpoolDir);
  if (!entries) return;
  // A process that is gone cannot finish its temporary files, and what they
  // hold was never more than a batch in its memory. The ID in a name is cut
  // to six digits, so a name is kept while any running process could be
  // its writer.
  std::map<std::uint32_t, bool> live;
  for (const sys::DirEntry& e : *entries) {
    if (e.type != sys::DirEntry::Type::kRegular) continue;
    const auto owner = TemporaryOwner(e.name);
    if (!owner) continue;
    auto [at, added] = live.try_emplace(*owner, false);
    if (added) at->second = sys::OtherProcessMayHaveID(*owner, kPIDModulus);
    if (!at->second) (void)sys::RemoveFile(Join(cfg.SpoolDir, e.name));
  }
}

void collectorSink::spool(Body body) {
  if (cfg.SpoolDir.empty()) {
    std::size_t size = 0;
    for (const auto piece : body) size += piece.size();
    base::Log("collector: spooling disabled, dropping batch (" +
              std::to_string(size) + " bytes)");
    return;
  }
  const std::string name = SpoolFileName();
  const std::string path = Join(cfg.SpoolDir, name);
  const std::string tmp = Join(cfg.SpoolDir, "." + name + ".tmp");
  auto f = WriteTemporary(tmp, body);
  if (!f) {
    spoolWritten(path, base::Fail(f.error()));
    return;
  }
  // The name only ever holds a whole batch: the finisher flushes the file to
  // the disk before it renames it, and then calls spoolWritten.
  finisher_->Finish(std::move(*f), tmp, path);
}

void collectorSink::spoolWritten(const std::string& path,
                                 base::Result<void> result) {
  if (!result) {
    base::Log("collector: write spool " + path + ": " +
              result.error().message());
    return;
  }
  trimSpool();
}

void collectorSink::trimSpool() {
  const auto files = spoolFiles(nullptr);
  const auto max = static_cast<std::size_t>(cfg.MaxSpool);
  if (files.size() <= max) return;
  for (std::size_t i = 0; i < files.size() - max; ++i) {
    (void)sys::RemoveFile(files[i]);
  }
}

void collectorSink::drainSpool() {
  if (cfg.SpoolDir.empty()) return;
  // Batches spooled before this drain are sent by it; and while it runs the
  // finisher is idle, so no trim works on the directory at the same time.
  finisher_->WaitIdle();
  // A FIFO would hold the drain for ever and a link would upload whatever it
  // names with the sensor's key: only regular files are read, and the others
  // are named once per drain.
  std::vector<std::string> skipped;
  for (const auto& path : spoolFiles(&skipped)) {
    // The system is ending the process: what is left waits for the next
    // start rather than holding up the end.
    if (shutdown_.load()) break;
    auto body = sys::ReadRegularFile(path);
    if (!body) {
      (void)sys::RemoveFile(path);
      continue;
    }
    if (!*body) {
      skipped.push_back(path);
      continue;
    }
    const std::string_view whole = **body;
    if (!send(Body(&whole, 1))) break;  // this file and the later ones wait
    (void)sys::RemoveFile(path);
  }
  if (!skipped.empty()) {
    base::Log("collector: spool: skipping " + std::to_string(skipped.size()) +
              " entries that are not regular files, the first " + skipped[0]);
  }
}

std::vector<std::string> collectorSink::spoolFiles(
    std::vector<std::string>* skipped) const {
  auto entries = sys::ReadDir(cfg.SpoolDir);
  if (!entries) return {};
  // Every entry's name is a plain one (the listing gives no "." or ".."),
  // so each joins the directory as "x" does: the cleaned directory part is
  // worked out once, not for every file on every flush that spools.
  std::string dir = Join(cfg.SpoolDir, "x");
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

}  // namespace sorix::sink
