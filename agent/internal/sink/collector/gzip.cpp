#include "agent/internal/sink/collector/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace sorix::sink {
namespace {

constexpr int kLevel = 6;
// 15 window bits plus 16: write a gzip wrapper instead of a zlib one.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
constexpr int kOSUnknown = 255;

base::Error ZlibError(const char* what, int rc, const z_stream& zs) {
  std::string msg = "gzip: ";
  msg += what;
  msg += ": ";
  msg += zs.msg != nullptr ? zs.msg : zError(rc);
  return base::Error(std::move(msg));
}

}  // namespace

struct Gzipper::Stream {
  z_stream zs{};
  gz_header header{};  // deflate keeps a pointer to it
  bool ready = false;

  ~Stream() {
    if (ready) deflateEnd(&zs);
  }
};

Gzipper::Gzipper() : s_(std::make_unique<Stream>()) {}
Gzipper::~Gzipper() = default;

base::Result<void> Gzipper::Compress(std::string_view in, std::string& out) {
  return Compress(std::span<const std::string_view>(&in, 1), out);
}

base::Result<void> Gzipper::Compress(std::span<const std::string_view> pieces,
                                     std::string& out) {
  std::size_t total = 0;
  for (const auto p : pieces) total += p.size();
  z_stream& zs = s_->zs;
  if (!s_->ready) {
    const int rc = deflateInit2(&zs, kLevel, Z_DEFLATED, kGzipWindowBits,
                                kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return base::Fail(ZlibError("init", rc, zs));
    s_->ready = true;
  } else if (const int rc = deflateReset(&zs); rc != Z_OK) {
    return base::Fail(ZlibError("reset", rc, zs));
  }
  s_->header = gz_header{};
  s_->header.os = kOSUnknown;
  if (const int rc = deflateSetHeader(&zs, &s_->header); rc != Z_OK) {
    return base::Fail(ZlibError("header", rc, zs));
  }

  // zlib counts in 32-bit units, so a very large piece goes through in
  // slices. The output starts at a guess of what NDJSON shrinks to and
  // doubles when full: sizing it to deflateBound would fill and touch as
  // much memory as the input again, for a result a tenth of that.
  constexpr std::size_t kSlice = UINT_MAX;
  out.clear();
  out.resize(total / 8 + 1024);
  std::size_t piece = 0;     // the piece being read
  std::size_t inPos = 0;     // within that piece
  std::size_t consumed = 0;  // over all pieces
  std::size_t outPos = 0;
  for (;;) {
    while (piece < pieces.size() && inPos == pieces[piece].size()) {
      ++piece;
      inPos = 0;
    }
    const std::string_view in =
        piece < pieces.size() ? pieces[piece] : std::string_view();
    if (outPos == out.size()) out.resize(out.size() * 2);
    const std::size_t inLen = std::min(in.size() - inPos, kSlice);
    const std::size_t outLen = std::min(out.size() - outPos, kSlice);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data())) + inPos;
    zs.avail_in = static_cast<uInt>(inLen);
    zs.next_out = reinterpret_cast<Bytef*>(out.data()) + outPos;
    zs.avail_out = static_cast<uInt>(outLen);
    const bool last = consumed + inLen == total;
    const int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    const std::size_t used = inLen - zs.avail_in;
    const std::size_t made = outLen - zs.avail_out;
    inPos += used;
    consumed += used;
    outPos += made;
    if (rc == Z_STREAM_END) break;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (used == 0 && made == 0)) {
      out.clear();
      return base::Fail(ZlibError("deflate", rc, zs));
    }
  }
  out.resize(outPos);
  return {};
}

base::Result<std::string> Gzip(std::string_view in) {
  Gzipper g;
  std::string out;
  if (auto r = g.Compress(in, out); !r) return base::Fail(r.error());
  return out;
}

}  // namespace sorix::sink
