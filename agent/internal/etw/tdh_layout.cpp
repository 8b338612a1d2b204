#include "agent/internal/etw/tdh_layout.h"

#include <string_view>
#include <utility>

#include "agent/internal/base/utf.h"

namespace sorix::etw {
namespace {

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Le32(const std::uint8_t* p) {
  // Each byte is widened before its shift, since as a plain int a top byte of 0x80 or more would
  // be shifted into the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
         std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Guid ReadGuid(const std::uint8_t* p) {
  Guid g;
  // The first three fields are little-endian numbers, the last eight bytes are kept in order:
  // data1 0x22fb2cd6 is stored as d6 2c fb 22.
  g.data1 = Le32(p);
  g.data2 = Le16(p + 4);
  g.data3 = Le16(p + 6);
  for (int i = 0; i < 8; ++i) g.data4[i] = p[8 + i];
  return g;
}

// The NUL-terminated UTF-16 text at `offset`; offset 0 means no text.
base::Result<std::string> ReadName(std::span<const std::uint8_t> block,
                                   std::uint32_t offset, std::string_view what,
                                   std::string_view prefix) {
  if (offset == 0) return std::string();
  if (offset >= block.size()) {
    return base::Fail(std::string(prefix) + "the name of " + std::string(what) +
                      " lies outside the block");
  }
  // Whole code units left after `offset`; an odd last byte is dropped, so the scan cannot read
  // half a unit past the end. With one byte left this is 0, and the name counts as unterminated.
  const std::size_t units = (block.size() - offset) / 2;
  const std::uint8_t* p = block.data() + offset;
  std::size_t n = 0;
  while (n < units && Le16(p + 2 * n) != 0) ++n;
  if (n == units) {
    return base::Fail(std::string(prefix) + "the name of " + std::string(what) +
                      " runs past the end of the block");
  }
  return Utf16Text({p, 2 * n});
}

constexpr std::string_view kTemplate = "etw: event template: ";
constexpr std::string_view kProviderList = "etw: provider list: ";

}  // namespace

void BlockWriter::PutGuid(std::size_t at, const Guid& g) {
  Put32(at, g.data1);
  Put16(at + 4, g.data2);
  Put16(at + 6, g.data3);
  for (int i = 0; i < 8; ++i) b_[at + 8 + i] = g.data4[i];
}

std::uint32_t BlockWriter::AppendName(std::string_view utf8) {
  const auto at = static_cast<std::uint32_t>(b_.size());
  auto unit = [this](std::uint32_t u) {
    b_.push_back(static_cast<std::uint8_t>(u));
    b_.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  while (!utf8.empty()) {
    const base::Utf8Char c = base::DecodeUtf8(utf8);
    if (c.size == 0) {
      unit(0xFFFD);
      utf8.remove_prefix(1);
      continue;
    }
    if (c.code >= 0x10000) {
      unit(0xD800 | (c.code - 0x10000) >> 10);
      unit(0xDC00 | (c.code & 0x3FF));
    } else {
      unit(c.code);
    }
    utf8.remove_prefix(c.size);
  }
  unit(0);
  return at;
}

std::vector<std::uint8_t> TraceEventInfoBlock(const EventSchema& s) {
  const std::size_t n = s.properties.size();
  // Header and property array must be reserved in full before the first AppendName, since names go
  // at the end of the buffer and their offsets are taken from its size.
  BlockWriter w(tei::kPropertyArray + n * tei::kPropertySize);
  w.Put32(tei::kPropertyCount, static_cast<std::uint32_t>(n));
  w.Put32(tei::kTopLevelPropertyCount, s.topLevelCount);
  w.Put32(tei::kFlags,
          s.userData ? template_flag::kUserData : template_flag::kEventData);
  if (!s.provider.empty()) {
    w.Put32(tei::kProviderNameOffset, w.AppendName(s.provider));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const PropertySchema& p = s.properties[i];
    const std::size_t e = tei::kPropertyArray + i * tei::kPropertySize;
    w.Put32(e + tei::kPropFlags, p.flags);
    // AppendName may reallocate the buffer, but it has finished before Put32 starts to write, and
    // Put32 indexes the buffer afresh.
    w.Put32(e + tei::kPropNameOffset, w.AppendName(p.name));
    // The two 16-bit slots are shared, so this flag decides their meaning. ParseTraceEventInfo
    // must branch on the same flag, and a structure's inType and outType are not stored.
    if (p.flags & property_flag::kStruct) {
      w.Put16(e + tei::kPropInType, p.structStart);
      w.Put16(e + tei::kPropOutType, p.memberCount);
    } else {
      w.Put16(e + tei::kPropInType, static_cast<std::uint16_t>(p.inType));
      w.Put16(e + tei::kPropOutType, static_cast<std::uint16_t>(p.outType));
    }
    w.Put16(e + tei::kPropCount, p.count);
    w.Put16(e + tei::kPropLength, p.length);
  }
  return std::move(w).Take();
}

base::Result<EventSchema> ParseTraceEventInfo(
    std::span<const std::uint8_t> block) {
  const std::uint8_t* b = block.data();
  if (block.size() < tei::kPropertyArray) {
    return base::Fail(std::string(kTemplate) + std::to_string(block.size()) +
                      " bytes, too short for its header");
  }
  const std::uint32_t count = Le32(b + tei::kPropertyCount);
  const std::uint32_t top = Le32(b + tei::kTopLevelPropertyCount);
  // Computed in 64 bits, because a 32-bit product could wrap for a huge count and pass the check.
  // Two properties need 112 + 2 * 24 = 160 bytes, before any names.
  const std::uint64_t need =
      tei::kPropertyArray + std::uint64_t{count} * tei::kPropertySize;
  if (need > block.size()) {
    return base::Fail(std::string(kTemplate) + "declares " +
                      std::to_string(count) + " properties, which do not fit " +
                      "in its " + std::to_string(block.size()) + " bytes");
  }
  if (top > count) {
    return base::Fail(std::string(kTemplate) + "declares " +
                      std::to_string(top) + " top-level properties of " +
                      std::to_string(count));
  }

  EventSchema s;
  auto provider = ReadName(block, Le32(b + tei::kProviderNameOffset),
                           "the provider", kTemplate);
  if (!provider) return base::Fail(std::move(provider.error()));
  s.provider = std::move(*provider);
  s.userData = (Le32(b + tei::kFlags) & template_flag::kUserData) != 0;
  s.topLevelCount = top;
  // The size check above has bounded `count` by the block's length, so a false count cannot ask
  // for a huge allocation.
  s.properties.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = b + tei::kPropertyArray + i * tei::kPropertySize;
    PropertySchema p;
    auto name = ReadName(block, Le32(e + tei::kPropNameOffset),
                         "property " + std::to_string(i), kTemplate);
    if (!name) return base::Fail(std::move(name.error()));
    p.name = std::move(*name);
    p.flags = Le32(e + tei::kPropFlags);
    if (p.flags & property_flag::kStruct) {
      p.structStart = Le16(e + tei::kPropInType);
      p.memberCount = Le16(e + tei::kPropOutType);
    } else {
      p.inType = static_cast<InType>(Le16(e + tei::kPropInType));
      p.outType = static_cast<OutType>(Le16(e + tei::kPropOutType));
    }
    p.count = Le16(e + tei::kPropCount);
    p.length = Le16(e + tei::kPropLength);
    s.properties.push_back(std::move(p));
  }
  return s;
}

base::Result<std::vector<RegisteredProvider>> ParseProviderList(
    std::span<const std::uint8_t> block) {
  if (block.size() < pei::kProviderArray) {
    return base::Fail(std::string(kProviderList) +
                      std::to_string(block.size()) +
                      " bytes, too short for its header");
  }
  const std::uint32_t count = Le32(block.data() + pei::kNumberOfProviders);
  const std::uint64_t need =
      pei::kProviderArray + std::uint64_t{count} * pei::kProviderSize;
  if (need > block.size()) {
    return base::Fail(std::string(kProviderList) + "declares " +
                      std::to_string(count) + " providers, which do not fit " +
                      "in its " + std::to_string(block.size()) + " bytes");
  }
  std::vector<RegisteredProvider> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e =
        block.data() + pei::kProviderArray + i * pei::kProviderSize;
    // Offset 0 is no fault here: such a provider is kept with an empty name and its GUID.
    auto name = ReadName(block, Le32(e + pei::kNameOffset),
                         "provider " + std::to_string(i), kProviderList);
    if (!name) return base::Fail(std::move(name.error()));
    out.push_back({std::move(*name), ReadGuid(e + pei::kGuid)});
  }
  return out;
}

std::vector<std::uint8_t> EventIdFilter(std::span<const std::uint16_t> ids) {
  std::vector<std::uint8_t> f;
  // Four header bytes, then two for each ID; with no IDs the result is the header alone, with
  // count 0.
  f.reserve(4 + 2 * ids.size());
  const auto n = static_cast<std::uint16_t>(ids.size());
  f.push_back(1);  // FilterIn: only the listed IDs pass
  f.push_back(0);
  f.push_back(static_cast<std::uint8_t>(n));
  f.push_back(static_cast<std::uint8_t>(n >> 8));
  for (const std::uint16_t id : ids) {
    f.push_back(static_cast<std::uint8_t>(id));
    f.push_back(static_cast<std::uint8_t>(id >> 8));
  }
  return f;
}

}  // namespace sorix::etw
