// gzip compression of collector batches: one member per call, DEFLATE level
// 6, a fixed 10-byte header (no name, modification time 0, extra flags 0,
// OS byte 255) so that equal input gives equal bytes on every platform.
#ifndef SORIX_AGENT_INTERNAL_SINK_GZIP_H_
#define SORIX_AGENT_INTERNAL_SINK_GZIP_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace sorix::sink {

// Keeps one zlib stream (about 270 KB) across calls so that a flusher does
// not allocate it per batch. Not safe for concurrent use of one object.
//
// A member of more than kChunk bytes is compressed in chunks of kChunk
// bytes, each primed with the 32 KiB of input before it and ended at a byte
// boundary, so that their DEFLATE data run on as one stream. The chunks are
// shared out among up to `threads` threads, the caller's included, which
// start with the call and end before it returns, each with a zlib stream of
// its own for the call. The bytes depend on the input alone, not on the
// number of threads.
class Gzipper {
 public:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  explicit Gzipper(unsigned threads = 1);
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
  base::Result<void> compressWhole(std::span<const std::string_view> pieces,
                                   std::size_t total, std::string& out);
  base::Result<void> compressChunks(std::span<const std::string_view> pieces,
                                    std::size_t total, std::string& out);

  std::unique_ptr<Stream> s_;
  unsigned threads_;
};

// The threads a Gzipper for collector batches uses: the processors there
// are, at most 4.
unsigned GzipThreads();

// One-shot form of Gzipper::Compress.
base::Result<std::string> Gzip(std::string_view in);

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_GZIP_H_
