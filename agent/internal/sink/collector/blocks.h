// Bytes gathered in blocks of one fixed size, for the collector's batches.
//
// A batch that grows in one string is copied at every doubling, and each
// new, larger buffer is fresh memory for the kernel to hand out; the
// allocator also keeps the old ones for later, so a process that once held
// a large batch stays as large as all of its copies were. Blocks of one size
// are never copied and are reused by the allocator as they are, so the
// memory a batch takes is its bytes, rounded up to a block.
#ifndef SORIX_AGENT_INTERNAL_SINK_COLLECTOR_BLOCKS_H_
#define SORIX_AGENT_INTERNAL_SINK_COLLECTOR_BLOCKS_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace sorix::sink {

class ByteBlocks {
 public:
  static constexpr std::size_t kBlockSize = 256 * 1024;

  ByteBlocks() = default;
  ByteBlocks(ByteBlocks&&) noexcept = default;
  ByteBlocks& operator=(ByteBlocks&&) noexcept = default;
  ByteBlocks(const ByteBlocks&) = delete;
  ByteBlocks& operator=(const ByteBlocks&) = delete;

  // Appends `bytes` after what is there, across as many blocks as needed.
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (size_ == blocks_.size() * kBlockSize) {
        // Left uninitialised: every byte given out is written first.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
      }
      const std::size_t used = size_ % kBlockSize;
      const std::size_t n = std::min(bytes.size(), kBlockSize - used);
      std::memcpy(blocks_.back().get() + used, bytes.data(), n);
      size_ += n;
      bytes.remove_prefix(n);
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The bytes in order, one view per block that holds any; the views stay
  // good until the object changes.
  std::vector<std::string_view> pieces() const {
    std::vector<std::string_view> out;
    out.reserve(blocks_.size());
    std::size_t left = size_;
    for (const auto& b : blocks_) {
      if (left == 0) break;
      const std::size_t n = std::min(left, kBlockSize);
      out.emplace_back(b.get(), n);
      left -= n;
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_COLLECTOR_BLOCKS_H_
