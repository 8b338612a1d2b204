// The spool directory of the collector sink: one file per undelivered batch,
// named "<wall-clock ns>-<pid mod 1e6, 6 digits>.ndjson" so that name order
// is write order. It runs on the sink's flusher thread, except that the
// finisher's thread flushes, renames and trims after each new spool file.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "agent/internal/base/log.h"
#include "agent/internal/sink/collector.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/sys.h"

namespace sorix::sink {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSpoolSuffix = ".ndjson";

// `dir` and `name` joined with one separator, the result cleaned.
std::string Join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).lexically_normal().string();
}

std::string SpoolFileName() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char name[64];
  std::snprintf(name, sizeof name, "%" PRId64 "-%06" PRIu32 ".ndjson",
                static_cast<std::int64_t>(ns), sys::CurrentPID() % 1000000);
  return name;
}

// Creates the temporary file `tmp` and writes `body` into it. A failure
// removes the file.
base::Result<sys::File> WriteTemporary(const std::string& tmp,
                                       std::span<const std::string_view> body) {
  std::error_code ec;
  auto f = sys::CreateNew(tmp);
  if (!f) {
    // Left over from a crash of a process that had this ID before.
    fs::remove(tmp, ec);
    f = sys::CreateNew(tmp);
    if (!f) return base::Fail(f.error());
  }
  for (const auto piece : body) {
    if (auto r = f->Write(piece); !r) {
      (void)f->Close();
      fs::remove(tmp, ec);
      return base::Fail(r.error());
    }
  }
  return f;
}

}  // namespace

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
  const auto files = spoolFiles();
  const auto max = static_cast<std::size_t>(cfg.MaxSpool);
  if (files.size() <= max) return;
  std::error_code ec;
  for (std::size_t i = 0; i < files.size() - max; ++i) fs::remove(files[i], ec);
}

void collectorSink::drainSpool() {
  if (cfg.SpoolDir.empty()) return;
  // Batches spooled before this drain are sent by it; and while it runs the
  // finisher is idle, so no trim works on the directory at the same time.
  finisher_->WaitIdle();
  std::error_code ec;
  for (const auto& path : spoolFiles()) {
    auto body = sys::ReadFile(path);
    if (!body) {
      fs::remove(path, ec);
      continue;
    }
    const std::string_view whole = *body;
    if (!send(Body(&whole, 1))) return;  // this file and the later ones wait
    fs::remove(path, ec);
  }
}

std::vector<std::string> collectorSink::spoolFiles() const {
  std::vector<std::string> files;
  // Every entry's name is a plain one (the listing gives no "." or ".."),
  // so each joins the directory as "x" does: the cleaned directory part is
  // worked out once, not for every file on every flush that spools.
  std::string dir = Join(cfg.SpoolDir, "x");
  dir.pop_back();
  std::error_code ec;
  fs::directory_iterator it(cfg.SpoolDir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSpoolSuffix)) continue;
    // The entry's own type: a symbolic link counts as a file, whatever it
    // points to. Both questions are answered from the listing itself where
    // the file system gives the type there, so a full directory costs no
    // extra call per file on every flush that spools.
    std::error_code typeEc;
    if (!it->is_symlink(typeEc) && it->is_directory(typeEc)) continue;
    files.push_back(dir + name);
  }
  if (ec) return {};
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace sorix::sink
