#include "agent/internal/sink/collector/finisher.h"

#include <algorithm>
#include <utility>

namespace sorix::sink {
namespace {

// Flushes, closes and renames one file, and has the new name on the disk;
// a failure removes the temporary.
base::Result<void> FinishOne(sys::Disk& disk, sys::WritableFile& file,
                             const std::string& tmp, const std::string& path) {
  base::Result<void> r = file.Sync();
  if (auto c = file.Close(); r && !c) r = c;
  if (r) r = disk.RenameDurably(tmp, path);
  // After a rename whose directory flush failed there is no temporary left
  // to remove: the file is whole under its name, though maybe not yet on
  // the disk, and the result says so.
  if (!r) (void)disk.RemoveFile(tmp);
  return r;
}

}  // namespace

FileFinisher::FileFinisher(std::size_t maxPending, Done done, sys::Disk& disk)
    : maxPending_(std::max<std::size_t>(maxPending, 1)),
      done_(std::move(done)),
      disk_(disk),
      thread_([this] { run(); }) {}

FileFinisher::~FileFinisher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void FileFinisher::Finish(std::unique_ptr<sys::WritableFile> file,
                          std::string tmp, std::string path) {
  {
    std::unique_lock lock(mu_);
    room_.wait(lock,
               [&] { return queue_.size() + (busy_ ? 1 : 0) < maxPending_; });
    queue_.push_back({std::move(file), std::move(tmp), std::move(path)});
  }
  work_.notify_one();
}

void FileFinisher::WaitIdle() {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void FileFinisher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped, and nothing is left
    Item item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    auto r = FinishOne(disk_, *item.file, item.tmp, item.path);
    done_(item.path, std::move(r));
    lock.lock();
    busy_ = false;
    room_.notify_all();
  }
}

}  // namespace sorix::sink
