// Test and benchmark data: PROVIDER_ENUMERATION_INFO blocks written byte by
// byte, as TdhEnumerateProviders lays them out, from a provider list, with
// offsets of their own written out from the structure's documentation rather
// than taken from tdh_layout.h, so that a wrong offset there shows up as a
// failed round trip. (TRACE_EVENT_INFO blocks come from TraceEventInfoBlock
// of tdh_layout.h; tdh_layout_test.cpp checks its offsets against the
// documented ones.) Header-only; not used by the agent.
#ifndef SORIX_AGENT_INTERNAL_ETW_TDH_LAYOUT_FIXTURES_H_
#define SORIX_AGENT_INTERNAL_ETW_TDH_LAYOUT_FIXTURES_H_

#include <cstdint>
#include <vector>

#include "agent/internal/etw/tdh_layout.h"

namespace sorix::etw::fixtures {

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
  return AlignedBlock::CopyOf(bytes);
}

}  // namespace sorix::etw::fixtures

#endif  // SORIX_AGENT_INTERNAL_ETW_TDH_LAYOUT_FIXTURES_H_
