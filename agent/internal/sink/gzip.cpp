#include "agent/internal/sink/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace sorix::sink {
namespace {

constexpr int kLevel = 6;
// 15 window bits plus 16: write a gzip wrapper instead of a zlib one.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
constexpr int kOSUnknown = 255;
// A chunk's DEFLATE data alone, with no wrapper.
constexpr int kRawWindowBits = -15;
constexpr std::size_t kWindow = std::size_t{1} << 15;
// The gzip header zlib writes for the fields above at level 6.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0,
                                       0,    0,    0, 0, kOSUnknown};

base::Error ZlibError(const char* what, int rc, const z_stream& zs) {
  std::string msg = "gzip: ";
  msg += what;
  msg += ": ";
  msg += zs.msg != nullptr ? zs.msg : zError(rc);
  return base::Error(std::move(msg));
}

// The concatenation of some pieces, read by offset.
class Joined {
 public:
  explicit Joined(std::span<const std::string_view> pieces) : pieces_(pieces) {
    starts_.reserve(pieces.size());
    std::size_t at = 0;
    for (const auto p : pieces) {
      starts_.push_back(at);
      at += p.size();
    }
  }

  // Calls `f` with the parts of bytes [begin, end), in order.
  template <typename F>
  void ForEach(std::size_t begin, std::size_t end, F f) const {
    // The last piece that starts at or before `begin` holds it, unless it
    // is empty: then a later one does.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), begin);
    if (it == starts_.begin()) return;
    for (auto i = static_cast<std::size_t>(it - starts_.begin()) - 1;
         i < pieces_.size() && begin < end; ++i) {
      const std::size_t from = begin - starts_[i];
      const std::size_t n = std::min(pieces_[i].size() - from, end - begin);
      if (n != 0) f(pieces_[i].substr(from, n));
      begin += n;
    }
  }

 private:
  std::span<const std::string_view> pieces_;
  std::vector<std::size_t> starts_;
};

// One chunk of a member compressed in chunks.
struct Chunk {
  std::string bytes;
  uLong crc = 0;
  std::size_t size = 0;
  std::optional<base::Result<void>> result;  // none: not done
};

// Compresses bytes [begin, end) of `in` into `c` on the raw stream `zs`,
// primed with the window before `begin`. All but the last chunk end with a
// sync flush, which ends their data at a byte boundary without a final
// block, so that the next chunk's data follows on.
base::Result<void> DeflateChunk(z_stream& zs, const Joined& in,
                                std::size_t begin, std::size_t end, bool last,
                                std::string& dict, Chunk& c) {
  if (const int rc = deflateReset(&zs); rc != Z_OK) {
    return base::Fail(ZlibError("reset", rc, zs));
  }
  if (begin > 0) {
    dict.clear();
    in.ForEach(begin - std::min(begin, kWindow), begin,
               [&](std::string_view p) { dict.append(p); });
    const int rc =
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()),
                             static_cast<uInt>(dict.size()));
    if (rc != Z_OK) return base::Fail(ZlibError("dictionary", rc, zs));
  }
  c.size = end - begin;
  c.crc = crc32(0, nullptr, 0);
  c.bytes.resize(c.size / 8 + 1024);
  std::size_t outPos = 0;
  // Runs deflate until it has taken all of its input and, for a flush,
  // given all of its output.
  const auto pump = [&](int flush) -> base::Result<void> {
    for (;;) {
      if (outPos == c.bytes.size()) c.bytes.resize(c.bytes.size() * 2);
      const uInt inBefore = zs.avail_in;
      const std::size_t room = c.bytes.size() - outPos;
      zs.next_out = reinterpret_cast<Bytef*>(c.bytes.data()) + outPos;
      zs.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&zs, flush);
      const std::size_t made = room - zs.avail_out;
      outPos += made;
      if (flush == Z_FINISH     ? rc == Z_STREAM_END
          : flush == Z_NO_FLUSH ? zs.avail_in == 0
                                : zs.avail_in == 0 && zs.avail_out != 0) {
        return {};
      }
      if ((rc != Z_OK && rc != Z_BUF_ERROR) ||
          (made == 0 && zs.avail_in == inBefore)) {
        return base::Fail(ZlibError("deflate", rc, zs));
      }
    }
  };
  base::Result<void> r;
  in.ForEach(begin, end, [&](std::string_view p) {
    if (!r) return;
    c.crc = crc32(c.crc, reinterpret_cast<const Bytef*>(p.data()),
                  static_cast<uInt>(p.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
    zs.avail_in = static_cast<uInt>(p.size());
    r = pump(Z_NO_FLUSH);
  });
  if (r) r = pump(last ? Z_FINISH : Z_SYNC_FLUSH);
  c.bytes.resize(r ? outPos : 0);
  return r;
}

void PutLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

unsigned GzipThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

struct Gzipper::Stream {
  z_stream zs{};
  gz_header header{};  // deflate keeps a pointer to it
  bool ready = false;

  ~Stream() {
    if (ready) deflateEnd(&zs);
  }
};

Gzipper::Gzipper(unsigned threads)
    : s_(std::make_unique<Stream>()), threads_(std::max(threads, 1u)) {}
Gzipper::~Gzipper() = default;

base::Result<void> Gzipper::Compress(std::string_view in, std::string& out) {
  return Compress(std::span<const std::string_view>(&in, 1), out);
}

base::Result<void> Gzipper::Compress(std::span<const std::string_view> pieces,
                                     std::string& out) {
  std::size_t total = 0;
  for (const auto p : pieces) total += p.size();
  if (total > kChunk) return compressChunks(pieces, total, out);
  return compressWhole(pieces, total, out);
}

base::Result<void> Gzipper::compressChunks(
    std::span<const std::string_view> pieces, std::size_t total,
    std::string& out) {
  const Joined in(pieces);
  std::vector<Chunk> chunks((total + kChunk - 1) / kChunk);
  std::atomic<std::size_t> next{0};
  std::mutex errMu;
  std::optional<base::Error> initErr;
  const auto work = [&] {
    z_stream zs{};
    const int rc = deflateInit2(&zs, kLevel, Z_DEFLATED, kRawWindowBits,
                                kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      // The chunks are left to the other threads, if any can take them.
      std::lock_guard lock(errMu);
      if (!initErr) initErr = ZlibError("init", rc, zs);
      return;
    }
    std::string dict;
    for (std::size_t i; (i = next.fetch_add(1)) < chunks.size();) {
      const std::size_t begin = i * kChunk;
      const std::size_t end = std::min(begin + kChunk, total);
      chunks[i].result = DeflateChunk(zs, in, begin, end,
                                      i + 1 == chunks.size(), dict, chunks[i]);
    }
    deflateEnd(&zs);
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t extra =
        std::min<std::size_t>(threads_, chunks.size()) - 1;
    for (std::size_t t = 0; t < extra; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads do the same work
      }
    }
    work();
  }  // the helpers are joined here

  out.clear();
  std::size_t size = sizeof kHeader + 8;
  for (const auto& c : chunks) {
    if (!c.result) return base::Fail(*initErr);
    if (!*c.result) return base::Fail(c.result->error());
    size += c.bytes.size();
  }
  out.reserve(size);
  out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  uLong crc = chunks.front().crc;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) {
      crc = crc32_combine(crc, chunks[i].crc,
                          static_cast<z_off_t>(chunks[i].size));
    }
    out += chunks[i].bytes;
    std::string().swap(chunks[i].bytes);
  }
  PutLE32(out, static_cast<std::uint32_t>(crc));
  PutLE32(out, static_cast<std::uint32_t>(total));  // the size mod 2^32
  return {};
}

base::Result<void> Gzipper::compressWhole(
    std::span<const std::string_view> pieces, std::size_t total,
    std::string& out) {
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
