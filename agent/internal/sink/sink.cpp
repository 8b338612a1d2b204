#include "agent/internal/sink/sink.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/sink/jsonline/jsonline.h"
#include "agent/internal/sys/disk.h"
#include "agent/internal/sys/file.h"

namespace sorix::sink {
namespace {

constexpr std::size_t kBufferSize = 4096;

// A buffered writer over a file that keeps its first error: once a write or
// flush has failed, every later call gives that error and writes nothing.
// Data that does not fit an empty buffer goes to the file directly, so each
// line, followed by a Flush, reaches the OS in one write request.
class BufferedWriter {
 public:
  explicit BufferedWriter(sys::WritableFile* dst) : dst_(dst) {
    buf_.reserve(kBufferSize);
  }

  base::Result<void> Write(std::string_view p) {
    while (!err_ && p.size() > kBufferSize - buf_.size()) {
      if (buf_.empty()) {
        fail(dst_->Write(p));
        p = {};
      } else {
        const std::size_t n = kBufferSize - buf_.size();
        buf_.append(p.substr(0, n));
        p.remove_prefix(n);
        (void)Flush();
      }
    }
    if (err_) return base::Fail(*err_);
    buf_.append(p);
    return {};
  }

  // Write(p) then Flush(). With nothing buffered (always so in the sink,
  // which flushes every line) `p` goes out in one write request from where
  // it is, with no copy into the buffer.
  base::Result<void> WriteAndFlush(std::string_view p) {
    if (err_) return base::Fail(*err_);
    if (!buf_.empty()) {
      if (auto r = Write(p); !r) return r;
      return Flush();
    }
    if (p.empty()) return {};
    fail(dst_->Write(p));
    if (err_) return base::Fail(*err_);
    return {};
  }

  base::Result<void> Flush() {
    if (err_) return base::Fail(*err_);
    if (buf_.empty()) return {};
    fail(dst_->Write(buf_));
    buf_.clear();  // what a failed write left is never retried
    if (err_) return base::Fail(*err_);
    return {};
  }

 private:
  void fail(base::Result<void> r) {
    if (!r && !err_) err_ = std::move(r.error());
  }

  sys::WritableFile* dst_;
  std::string buf_;
  std::optional<base::Error> err_;
};

// The stream sink: one JSON line per record, flushed before Emit returns.
class writerSink : public Sink {
 public:
  writerSink(std::unique_ptr<sys::WritableFile> file, bool closes)
      : file_(std::move(file)), w(file_.get()), closes_(closes) {}

  // Ends a line that an earlier run's failed write cut short, so that the
  // first record goes on a line of its own instead of joining it. A failure
  // puts the sink into its failed state, as a failed Emit would.
  void EndPartialLine() { (void)keep(w.WriteAndFlush("\n")); }

  base::Result<void> Emit(const event::Event& ev) override {
    std::lock_guard lock(mu);
    if (encErr_) return base::Fail(*encErr_);
    line_.clear();
    if (auto r = AppendJSONLine(line_, ev); !r) return r;
    return keep(w.WriteAndFlush(line_));
  }

  base::Result<void> Close() override {
    std::lock_guard lock(mu);
    if (auto r = w.Flush(); !r) return r;
    if (!closes_) return {};
    return file_->Close();
  }

 private:
  // The encoder remembers the error of its own failed write, like the writer.
  base::Result<void> keep(base::Result<void> r) {
    if (!r && !encErr_) encErr_ = r.error();
    return r;
  }

  std::mutex mu;
  const std::unique_ptr<sys::WritableFile> file_;
  BufferedWriter w;
  const bool closes_;  // the file sink closes its file; stdout stays open
  std::string line_;   // the encoder's reused line buffer
  std::optional<base::Error> encErr_;
};

}  // namespace

std::unique_ptr<Sink> NewStdout() {
  return std::make_unique<writerSink>(
      std::make_unique<sys::File>(sys::File::Stdout()), false);
}

base::Result<std::unique_ptr<Sink>> NewFile(const std::string& path,
                                            sys::Disk& disk) {
  auto f = disk.OpenAppend(path);
  if (!f) return base::Fail(std::move(f.error()));
  auto sink = std::make_unique<writerSink>(std::move(*f), true);
  if (disk.EndsInPartialLine(path)) sink->EndPartialLine();
  return sink;
}

}  // namespace sorix::sink
