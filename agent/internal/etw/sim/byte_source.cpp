/*
 * Serves reads from a span in memory, copying what is left up to the size asked for.
 */
#include "agent/internal/etw/sim/byte_source.h"

#include <algorithm>
#include <cstring>

namespace sorix::etw {

base::Result<std::size_t> MemorySource::Read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace sorix::etw
