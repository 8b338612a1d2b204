#include "agent/internal/etw/sim/templates.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "agent/internal/etw/tdh_layout.h"

namespace sorix::etw {
namespace {

using namespace known_provider;

// One field of a manifest template. `length` is the manifest's fixed length
// (bytes of a Binary field), 0 when it gives none.
struct Field {
  const char* name;
  InType in;
  std::uint16_t length = 0;
};

std::vector<BuiltInTemplate> MakeTable() {
  using enum InType;
  std::vector<BuiltInTemplate> table;
  auto add = [&table](const Guid& guid, const char* provider, std::uint16_t id,
                      std::uint8_t version, std::initializer_list<Field> fs) {
    BuiltInTemplate t{guid, id, version, {}};
    t.schema.provider = provider;
    for (const Field& f : fs) {
      PropertySchema p;
      p.name = f.name;
      p.inType = f.in;
      p.length = f.length;
      t.schema.properties.push_back(std::move(p));
    }
    t.schema.topLevelCount =
        static_cast<std::uint32_t>(t.schema.properties.size());
    table.push_back(std::move(t));
  };

  // Microsoft-Windows-Kernel-Process, event 1 (ProcessStart).
  add(kKernelProcessGuid, kKernelProcess, 1, 0,
      {
          {"ProcessID", kUInt32},
          {"CreateTime", kFiletime},
          {"ParentProcessID", kUInt32},
          {"SessionID", kUInt32},
          {"ImageName", kUnicodeString},
      });
  add(kKernelProcessGuid, kKernelProcess, 1, 1,
      {
          {"ProcessID", kUInt32},
          {"CreateTime", kFiletime},
          {"ParentProcessID", kUInt32},
          {"SessionID", kUInt32},
          {"Flags", kUInt32},
          {"ImageName", kUnicodeString},
      });
  add(kKernelProcessGuid, kKernelProcess, 1, 2,
      {
          {"ProcessID", kUInt32},
          {"CreateTime", kFiletime},
          {"ParentProcessID", kUInt32},
          {"SessionID", kUInt32},
          {"Flags", kUInt32},
          {"ImageName", kUnicodeString},
          {"ImageChecksum", kUInt32},
          {"TimeDateStamp", kUInt32},
          {"PackageFullName", kUnicodeString},
          {"PackageRelativeAppId", kUnicodeString},
      });
  add(kKernelProcessGuid, kKernelProcess, 1, 3,
      {
          {"ProcessID", kUInt32},
          {"ProcessSequenceNumber", kUInt64},
          {"CreateTime", kFiletime},
          {"ParentProcessID", kUInt32},
          {"ParentProcessSequenceNumber", kUInt64},
          {"SessionID", kUInt32},
          {"Flags", kUInt32},
          {"ProcessTokenElevationType", kUInt32},
          {"ProcessTokenIsElevated", kUInt32},
          {"MandatoryLabel", kSid},
          {"ImageName", kUnicodeString},
          {"ImageChecksum", kUInt32},
          {"TimeDateStamp", kUInt32},
          {"PackageFullName", kUnicodeString},
          {"PackageRelativeAppId", kUnicodeString},
      });

  // Microsoft-Windows-DNS-Client, event 3006 (query started).
  add(kDnsClientGuid, kDnsClient, 3006, 0,
      {
          {"QueryName", kUnicodeString},
          {"QueryType", kUInt32},
          {"QueryOptions", kUInt64},
          {"ServerList", kUnicodeString},
          {"IsNetworkQuery", kUInt32},
          {"NetworkQueryIndex", kUInt32},
          {"InterfaceIndex", kUInt32},
          {"IsAsyncQuery", kUInt32},
      });

  // Microsoft-Windows-Kernel-Network, events 12 (TCPv4) and 28 (TCPv6),
  // connection attempted. Addresses and ports are in network byte order;
  // the formatter shows them as people read them. Real 64-bit logs carry
  // connid as 8 bytes: the template reads the manifest's 4 and the rest of
  // the event is left alone.
  for (const bool v6 : {false, true}) {
    const Field addr[2] = {
        v6 ? Field{"daddr", kBinary, 16} : Field{"daddr", kUInt32},
        v6 ? Field{"saddr", kBinary, 16} : Field{"saddr", kUInt32}};
    add(kKernelNetworkGuid, kKernelNetwork, v6 ? 28 : 12, 0,
        {
            {"PID", kUInt32},
            {"size", kUInt32},
            addr[0],
            addr[1],
            {"dport", kUInt16},
            {"sport", kUInt16},
            {"mss", kUInt16},
            {"sackopt", kUInt16},
            {"tsopt", kUInt16},
            {"wsopt", kUInt16},
            {"rcvwin", kUInt32},
            {"rcvwinscale", kUInt16},
            {"sndwinscale", kUInt16},
            {"seqnum", kUInt32},
            {"connid", kUInt32},
        });
  }

  // Microsoft-Windows-PowerShell and PowerShellCore, event 4104 (script
  // block), version 1.
  for (const auto& [guid, name] :
       {std::pair{kPowerShellGuid, kPowerShell},
        std::pair{kPowerShellCoreGuid, kPowerShellCore}}) {
    add(guid, name, 4104, 1,
        {
            {"MessageNumber", kInt32},
            {"MessageTotal", kInt32},
            {"ScriptBlockText", kUnicodeString},
            {"ScriptBlockId", kUnicodeString},
            {"Path", kUnicodeString},
        });
  }
  return table;
}

}  // namespace

std::span<const BuiltInTemplate> BuiltInTemplates() {
  static const std::vector<BuiltInTemplate> table = MakeTable();
  return table;
}

const EventSchema* FindBuiltInTemplate(const Guid& provider, std::uint16_t id,
                                       std::uint8_t version) {
  for (const BuiltInTemplate& t : BuiltInTemplates()) {
    if (t.provider == provider && t.id == id && t.version == version) {
      return &t.schema;
    }
  }
  return nullptr;
}

base::Result<AlignedBlock> BuiltInSchemaSource::Lookup(const EventView& ev) {
  static const EventSchema kNone;
  const EventSchema* s = FindBuiltInTemplate(ev.provider, ev.id, ev.version);
  return AlignedBlock::CopyOf(TraceEventInfoBlock(s ? *s : kNone));
}

std::unique_ptr<Fallback> BuiltInSchemaSource::NewFallback(
    const AlignedBlock&) {
  return nullptr;
}

}  // namespace sorix::etw
