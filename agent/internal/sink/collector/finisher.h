// Finishes written files on a thread of its own: flushes each to the disk,
// closes it and renames it from its temporary name to its own, in the order
// the files were handed over. The collector sink's spool uses it so that a
// flush does not wait for the disk to take its own file: one that did would
// last longer the larger its batch, and the records arriving meanwhile would
// make the next batch larger still.
#ifndef SORIX_AGENT_INTERNAL_SINK_COLLECTOR_FINISHER_H_
#define SORIX_AGENT_INTERNAL_SINK_COLLECTOR_FINISHER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/internal/base/error.h"
#include "agent/internal/sys/disk.h"
#include "agent/internal/sys/file.h"

namespace sorix::sink {

class FileFinisher {
 public:
  // Called on the finisher's thread once per file, in hand-over order, with
  // the file's own path and the outcome. On failure the temporary file is
  // already removed and nothing has the file's own name.
  using Done =
      std::function<void(const std::string& path, base::Result<void> result)>;

  // At most `maxPending` files wait or are being finished at once (at least
  // one); a further hand-over waits for room. Files are renamed and removed
  // on `disk`, which must outlive the finisher.
  FileFinisher(std::size_t maxPending, Done done,
               sys::Disk& disk = sys::RealDisk());
  // Finishes every file handed over, then ends the thread.
  ~FileFinisher();
  FileFinisher(const FileFinisher&) = delete;
  FileFinisher& operator=(const FileFinisher&) = delete;

  // Takes `file`, open and written in full under the name `tmp`, to be
  // flushed, closed and renamed to `path`.
  void Finish(std::unique_ptr<sys::WritableFile> file, std::string tmp,
              std::string path);
  // Returns once every file handed over so far has been finished and its
  // Done call has returned.
  void WaitIdle();

 private:
  struct Item {
    std::unique_ptr<sys::WritableFile> file;
    std::string tmp, path;
  };
  void run();

  const std::size_t maxPending_;
  const Done done_;
  sys::Disk& disk_;
  std::mutex mu_;
  std::condition_variable work_;  // an item came, or the end
  std::condition_variable room_;  // an item was finished
  std::deque<Item> queue_;        // guarded by mu_
  bool busy_ = false;             // an item is being finished; guarded by mu_
  bool stop_ = false;             // guarded by mu_
  std::thread thread_;            // started last
};

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_COLLECTOR_FINISHER_H_
