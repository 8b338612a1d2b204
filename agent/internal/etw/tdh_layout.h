// The blocks TDH fills in, read from their bytes by their documented layout:
// TRACE_EVENT_INFO (an event template) and PROVIDER_ENUMERATION_INFO (the
// registered providers), and the event-ID filter that EnableTraceEx2 takes.
// Portable, so that the conversion is tested where TDH does not exist; the
// Windows build checks these offsets against its own headers.
//
// Neither block contains a pointer, so the layout is the same for 32-bit
// and 64-bit processes. All numbers are little-endian; texts are UTF-16LE,
// NUL-terminated, at byte offsets from the start of the block.
#ifndef SORIX_AGENT_INTERNAL_ETW_TDH_LAYOUT_H_
#define SORIX_AGENT_INTERNAL_ETW_TDH_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/format.h"
#include "agent/internal/etw/provider.h"

namespace sorix::etw {

// Byte offsets in TRACE_EVENT_INFO.
namespace tei {
inline constexpr std::size_t kProviderNameOffset = 52;
inline constexpr std::size_t kPropertyCount = 100;
inline constexpr std::size_t kTopLevelPropertyCount = 104;
inline constexpr std::size_t kFlags = 108;
inline constexpr std::size_t kPropertyArray = 112;  // EVENT_PROPERTY_INFO[]

// EVENT_PROPERTY_INFO, 24 bytes each.
inline constexpr std::size_t kPropertySize = 24;
inline constexpr std::size_t kPropFlags = 0;
inline constexpr std::size_t kPropNameOffset = 4;
inline constexpr std::size_t kPropInType = 8;    // StructStartIndex
inline constexpr std::size_t kPropOutType = 10;  // NumOfStructMembers
inline constexpr std::size_t kPropCount = 16;    // or countPropertyIndex
inline constexpr std::size_t kPropLength = 18;   // or lengthPropertyIndex
}  // namespace tei

// Byte offsets in PROVIDER_ENUMERATION_INFO.
namespace pei {
inline constexpr std::size_t kNumberOfProviders = 0;
inline constexpr std::size_t kProviderArray = 8;  // TRACE_PROVIDER_INFO[]
// TRACE_PROVIDER_INFO, 24 bytes each.
inline constexpr std::size_t kProviderSize = 24;
inline constexpr std::size_t kGuid = 0;
inline constexpr std::size_t kNameOffset = 20;
}  // namespace pei

// A block of bytes aligned for any Windows structure (8 bytes), as TDH and
// the trace-control calls need their buffers. Move-only; zero-filled.
class AlignedBlock {
 public:
  AlignedBlock() = default;
  explicit AlignedBlock(std::size_t size)
      : words_(std::make_unique<std::uint64_t[]>((size + 7) / 8)),
        size_(size) {}

  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(words_.get()); }
  const std::uint8_t* data() const {
    return reinterpret_cast<const std::uint8_t*>(words_.get());
  }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data(), size_}; }

  // A block holding a copy of `bytes`.
  static AlignedBlock CopyOf(std::span<const std::uint8_t> bytes) {
    AlignedBlock b(bytes.size());
    if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
    return b;
  }

 private:
  std::unique_ptr<std::uint64_t[]> words_;
  std::size_t size_ = 0;
};

// Writes a block as TDH lays them out: little-endian numbers at fixed
// offsets of a zero-filled header, and UTF-16 texts appended after it.
class BlockWriter {
 public:
  explicit BlockWriter(std::size_t headerSize) : b_(headerSize, 0) {}

  // `at` plus the number's size must lie within the header.
  void Put16(std::size_t at, std::uint16_t v) { Put(at, v, 2); }
  void Put32(std::size_t at, std::uint32_t v) { Put(at, v, 4); }
  void PutGuid(std::size_t at, const Guid& g);

  // Appends `utf8` as NUL-terminated UTF-16LE and gives its offset.
  std::uint32_t AppendName(std::string_view utf8);

  std::vector<std::uint8_t> Take() && { return std::move(b_); }

 private:
  void Put(std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
      b_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::vector<std::uint8_t> b_;
};

// The TRACE_EVENT_INFO block that TDH would give for `s`, the inverse of
// ParseTraceEventInfo: the header, the property array, then the names. An
// empty provider name is written as offset 0 (no name).
std::vector<std::uint8_t> TraceEventInfoBlock(const EventSchema& s);

// The template in a TRACE_EVENT_INFO block: the provider's name, whether
// the data is user data, and every property with its name in UTF-8. Fails,
// naming the fault, when the block is too short for what it declares or a
// name lies outside it or runs past its end; reads nothing outside `block`.
base::Result<EventSchema> ParseTraceEventInfo(
    std::span<const std::uint8_t> block);

struct RegisteredProvider {
  std::string name;  // UTF-8
  Guid guid;
};

// The providers of a PROVIDER_ENUMERATION_INFO block, in block order. Fails
// like ParseTraceEventInfo.
base::Result<std::vector<RegisteredProvider>> ParseProviderList(
    std::span<const std::uint8_t> block);

// The EVENT_FILTER_EVENT_ID block that lets through only `ids`: FilterIn
// (1 byte, TRUE), a reserved byte, the 16-bit count, then the IDs.
std::vector<std::uint8_t> EventIdFilter(std::span<const std::uint16_t> ids);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_TDH_LAYOUT_H_
