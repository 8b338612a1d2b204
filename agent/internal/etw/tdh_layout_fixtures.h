// Test and benchmark data: TRACE_EVENT_INFO and PROVIDER_ENUMERATION_INFO
// blocks written byte by byte, as TDH lays them out, from a schema or a
// provider list. Header-only; not used by the agent.
#ifndef SORIX_AGENT_INTERNAL_ETW_TDH_LAYOUT_FIXTURES_H_
#define SORIX_AGENT_INTERNAL_ETW_TDH_LAYOUT_FIXTURES_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/etw/format.h"
#include "agent/internal/etw/tdh_layout.h"

namespace sorix::etw::fixtures {

// Little-endian writes into a block at fixed offsets, and UTF-16 texts
// appended at its end.
class BlockWriter {
 public:
  explicit BlockWriter(std::size_t headerSize) : b_(headerSize, 0) {}

  void Put16(std::size_t at, std::uint16_t v) { Put(at, v, 2); }
  void Put32(std::size_t at, std::uint32_t v) { Put(at, v, 4); }
  void PutGuid(std::size_t at, const Guid& g) {
    Put32(at, g.data1);
    Put16(at + 4, g.data2);
    Put16(at + 6, g.data3);
    std::memcpy(b_.data() + at + 4 + 2 + 2, g.data4.data(), 8);
  }

  // Appends `utf8` (ASCII or two-byte UTF-8 characters; enough for names)
  // as NUL-terminated UTF-16LE and gives its offset.
  std::uint32_t AppendName(std::string_view utf8) {
    const auto at = static_cast<std::uint32_t>(b_.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      std::uint16_t c = static_cast<unsigned char>(utf8[i]);
      if (c >= 0xC0 && i + 1 < utf8.size()) {
        c = static_cast<std::uint16_t>(
            (c & 0x1F) << 6 | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
      }
      b_.push_back(static_cast<std::uint8_t>(c));
      b_.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    b_.push_back(0);
    b_.push_back(0);
    return at;
  }

  std::vector<std::uint8_t> Take() && { return std::move(b_); }

 private:
  void Put(std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
      b_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::vector<std::uint8_t> b_;
};

// The blocks below are laid out with offsets of their own, written out from
// the structures' documentation rather than taken from tdh_layout.h, so that
// a wrong offset there shows up as a failed round trip.
//
// TRACE_EVENT_INFO: ProviderGuid 0, EventGuid 16, EventDescriptor 32 (16
// bytes), DecodingSource 48, ProviderNameOffset 52, LevelNameOffset 56,
// ChannelNameOffset 60, KeywordsNameOffset 64, TaskNameOffset 68,
// OpcodeNameOffset 72, EventMessageOffset 76, ProviderMessageOffset 80,
// BinaryXMLOffset 84, BinaryXMLSize 88, EventNameOffset 92,
// EventAttributesOffset 96, PropertyCount 100, TopLevelPropertyCount 104,
// Flags 108, EventPropertyInfoArray 112.
// EVENT_PROPERTY_INFO (24 bytes): Flags 0, NameOffset 4, InType or
// StructStartIndex 8, OutType or NumOfStructMembers 10, MapNameOffset 12,
// count 16, length 18, Reserved 20.

// The TRACE_EVENT_INFO block TDH would give for `s`: the header, the
// property array, then the names. An empty provider name is written as
// offset 0 (no name).
inline std::vector<std::uint8_t> TraceEventInfoBlock(const EventSchema& s) {
  const std::size_t n = s.properties.size();
  BlockWriter w(112 + n * 24);
  w.Put32(100, static_cast<std::uint32_t>(n));
  w.Put32(104, s.topLevelCount);
  w.Put32(108,
          s.userData ? template_flag::kUserData : template_flag::kEventData);
  if (!s.provider.empty()) w.Put32(52, w.AppendName(s.provider));
  for (std::size_t i = 0; i < n; ++i) {
    const PropertySchema& p = s.properties[i];
    const std::size_t e = 112 + i * 24;
    w.Put32(e, p.flags);
    w.Put32(e + 4, w.AppendName(p.name));
    if (p.flags & property_flag::kStruct) {
      w.Put16(e + 8, p.structStart);
      w.Put16(e + 10, p.memberCount);
    } else {
      w.Put16(e + 8, static_cast<std::uint16_t>(p.inType));
      w.Put16(e + 10, static_cast<std::uint16_t>(p.outType));
    }
    w.Put16(e + 16, p.count);
    w.Put16(e + 18, p.length);
  }
  return std::move(w).Take();
}

// PROVIDER_ENUMERATION_INFO: NumberOfProviders 0, Reserved 4,
// TraceProviderInfoArray 8. TRACE_PROVIDER_INFO (24 bytes): ProviderGuid 0,
// SchemaSource 16, ProviderNameOffset 20.

// The PROVIDER_ENUMERATION_INFO block TdhEnumerateProviders would give.
inline std::vector<std::uint8_t> ProviderListBlock(
    const std::vector<RegisteredProvider>& list) {
  BlockWriter w(8 + list.size() * 24);
  w.Put32(0, static_cast<std::uint32_t>(list.size()));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::size_t e = 8 + i * 24;
    w.PutGuid(e, list[i].guid);
    w.Put32(e + 20, w.AppendName(list[i].name));
  }
  return std::move(w).Take();
}

// `bytes` copied into a block as TDH hands it over.
inline AlignedBlock ToBlock(const std::vector<std::uint8_t>& bytes) {
  AlignedBlock b(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  return b;
}

}  // namespace sorix::etw::fixtures

#endif  // SORIX_AGENT_INTERNAL_ETW_TDH_LAYOUT_FIXTURES_H_
