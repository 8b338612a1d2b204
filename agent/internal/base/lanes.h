// Sixteen bytes at a time: the block type that the text scanners share, and
// a mask of its lanes read as two integers.
#ifndef SORIX_AGENT_INTERNAL_BASE_LANES_H_
#define SORIX_AGENT_INTERNAL_BASE_LANES_H_

#include <bit>
#include <cstdint>
#include <cstring>

namespace sorix::base {

static_assert(std::endian::native == std::endian::little,
              "lane masks are read as little-endian integers");

// Sixteen bytes as a GCC/Clang generic vector: SSE2 on x86-64, NEON on
// ARM64, with no intrinsics and no switch on the target. A comparison gives
// a SignedBlock of 0x00/0xFF lanes; as signed bytes, bytes >= 0x80 are
// negative.
using Block = unsigned char __attribute__((vector_size(16)));
using SignedBlock = signed char __attribute__((vector_size(16)));

// The two halves of a block of 0x00/0xFF lanes, as integers: lane 0 is the
// low byte of `first`.
struct Halves {
  std::uint64_t first, second;
  bool Any() const { return (first | second) != 0; }
  // The index of the first 0xFF lane; Any() must hold.
  int FirstIndex() const {
    return first != 0 ? std::countr_zero(first) >> 3
                      : 8 + (std::countr_zero(second) >> 3);
  }
};

inline Halves Split(SignedBlock lanes) {
  Halves h;
  std::memcpy(&h.first, &lanes, 8);
  std::memcpy(&h.second, reinterpret_cast<const char*>(&lanes) + 8, 8);
  return h;
}

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_LANES_H_
