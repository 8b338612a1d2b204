// gzip compression of collector batches: one member per call, DEFLATE level
// 6, a fixed 10-byte header (no name, modification time 0, extra flags 0,
// OS byte 255) so that equal input gives equal bytes on every platform.
#ifndef SORIX_AGENT_INTERNAL_SINK_COLLECTOR_GZIP_H_
#define SORIX_AGENT_INTERNAL_SINK_COLLECTOR_GZIP_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace sorix::sink {

// Keeps one zlib stream (about 270 KB) across calls so that a flusher does
// not allocate it per batch. Not safe for concurrent use of one object.
class Gzipper {
 public:
  Gzipper();
  ~Gzipper();
  Gzipper(const Gzipper&) = delete;
  Gzipper& operator=(const Gzipper&) = delete;

  // Replaces the contents of `out` with one gzip member holding `in`.
  base::Result<void> Compress(std::string_view in, std::string& out);
  // The same for the bytes of `pieces` one after another: the member is
  // the one their concatenation would give.
  base::Result<void> Compress(std::span<const std::string_view> pieces,
                              std::string& out);

 private:
  struct Stream;
  std::unique_ptr<Stream> s_;
};

// One-shot form of Gzipper::Compress.
base::Result<std::string> Gzip(std::string_view in);

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_COLLECTOR_GZIP_H_
