// Test and benchmark data for the property formatter: events of each kind
// the agent reads, built byte by byte from the manifests' layouts, with the
// property texts they must give, and their templates: the stand-in's
// built-in ones (sim/templates.h), so that the events check those too.
// Header-only; used by the tests of etw/ and etw/sim/, the formatter
// benchmarks and the fuzz seeds, not by the agent.
#ifndef SORIX_AGENT_INTERNAL_ETW_FORMAT_FIXTURES_H_
#define SORIX_AGENT_INTERNAL_ETW_FORMAT_FIXTURES_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/etw/event_decoder.h"
#include "agent/internal/etw/format.h"
#include "agent/internal/etw/sim/templates.h"

namespace sorix::etw::fixtures {

// Little-endian event data, written field by field.
class Bytes {
 public:
  Bytes& U8(std::uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Bytes& U16(std::uint16_t v) { return Le(v, 2); }
  Bytes& U32(std::uint32_t v) { return Le(v, 4); }
  Bytes& U64(std::uint64_t v) { return Le(v, 8); }
  Bytes& Raw(std::initializer_list<std::uint8_t> v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  // UTF-16LE code units, then a NUL unless `terminate` is false.
  Bytes& Utf16(std::u16string_view s, bool terminate = true) {
    for (char16_t c : s) U16(c);
    if (terminate) U16(0);
    return *this;
  }
  // A SID: revision 1, the authority, the sub-authorities.
  Bytes& Sid(std::uint64_t authority,
             std::initializer_list<std::uint32_t> sub) {
    U8(1).U8(static_cast<std::uint8_t>(sub.size()));
    for (int i = 5; i >= 0; --i)
      U8(static_cast<std::uint8_t>(authority >> (8 * i)));
    for (std::uint32_t s : sub) U32(s);
    return *this;
  }

  std::vector<std::uint8_t> Take() && { return std::move(b_); }

 private:
  Bytes& Le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
      b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> b_;
};

inline PropertySchema Prop(std::string name, InType in,
                           OutType out = OutType::kNull,
                           std::uint16_t length = 0) {
  PropertySchema p;
  p.name = std::move(name);
  p.inType = in;
  p.outType = out;
  p.length = length;
  return p;
}

inline EventSchema Template(std::string provider,
                            std::vector<PropertySchema> props) {
  EventSchema s;
  s.provider = std::move(provider);
  s.topLevelCount = static_cast<std::uint32_t>(props.size());
  s.properties = std::move(props);
  return s;
}

// Kernel-Network's addresses and ports read in network order, as the
// agent's run has the decoder read them (its templates give no out-types
// for them; the agent's table is cmd::outTypeFixes).
inline std::vector<OutTypeFix> KernelNetworkFixes() {
  return {
      {"daddr", InType::kUInt32, OutType::kIPv4},
      {"saddr", InType::kUInt32, OutType::kIPv4},
      {"daddr", InType::kBinary, OutType::kIPv6},
      {"saddr", InType::kBinary, OutType::kIPv6},
      {"dport", InType::kUInt16, OutType::kPort},
      {"sport", InType::kUInt16, OutType::kPort},
  };
}

// The fixes the agent's run gives the provider `g`'s templates.
inline std::vector<OutTypeFix> AgentFixes(const Guid& g) {
  if (g == known_provider::kKernelNetworkGuid) return KernelNetworkFixes();
  return {};
}

struct EventFixture {
  std::string name;
  EventSchema schema;
  std::vector<std::uint8_t> data;
  PropertyMap want;
};

using known_provider::kDnsClient;
using known_provider::kKernelNetwork;
using known_provider::kKernelProcess;
using known_provider::kPowerShell;
using known_provider::kPowerShellCore;

// The built-in template of `provider`'s event `id` of `version`; a
// template the table lacks is a fault of the fixtures.
inline EventSchema BuiltIn(const Guid& provider, std::uint16_t id,
                           std::uint8_t version) {
  const EventSchema* s = FindBuiltInTemplate(provider, id, version);
  if (s == nullptr) {
    std::fprintf(stderr, "fixtures: no built-in template for event %u v%u\n",
                 unsigned{id}, unsigned{version});
    std::abort();
  }
  return *s;
}

// 2024-03-01T12:00:00.1234567Z
inline constexpr std::uint64_t kCreateTime = 133537680001234567;
inline constexpr char kCreateTimeText[] = "2024-03-01T12:00:00.1234567Z";
inline constexpr char16_t kImage[] =
    u"\\Device\\HarddiskVolume3\\Windows\\System32\\cmd.exe";
inline constexpr char kImageText[] =
    "\\Device\\HarddiskVolume3\\Windows\\System32\\cmd.exe";

// Microsoft-Windows-Kernel-Process event 1 (process start), versions 0-3.
inline EventFixture ProcessStart(int version) {
  Bytes b;
  PropertyMap want;
  auto u32 = [&](const char* name, std::uint32_t v) {
    b.U32(v);
    want[name] = std::to_string(v);
  };
  auto u64 = [&](const char* name, std::uint64_t v) {
    b.U64(v);
    want[name] = std::to_string(v);
  };
  auto str = [&](const char* name, std::u16string_view v, std::string text) {
    b.Utf16(v);
    want[name] = std::move(text);
  };
  auto createTime = [&] {
    b.U64(kCreateTime);
    want["CreateTime"] = kCreateTimeText;
  };

  u32("ProcessID", 4242);
  if (version >= 3) u64("ProcessSequenceNumber", 0x1800000000002A1);
  createTime();
  u32("ParentProcessID", 1044);
  if (version >= 3) u64("ParentProcessSequenceNumber", 0x180000000000014);
  u32("SessionID", 1);
  if (version >= 1) u32("Flags", 0x40);
  if (version >= 3) {
    u32("ProcessTokenElevationType", 2);
    u32("ProcessTokenIsElevated", 1);
    b.Sid(16, {12288});
    want["MandatoryLabel"] = "S-1-16-12288";
  }
  str("ImageName", kImage, kImageText);
  if (version >= 2) {
    u32("ImageChecksum", 0x5A3C1);
    u32("TimeDateStamp", 0x9F4E1B2C);
    str("PackageFullName",
        u"Microsoft.WindowsTerminal_1.19.10573.0_x64__8wekyb3d8bbwe",
        "Microsoft.WindowsTerminal_1.19.10573.0_x64__8wekyb3d8bbwe");
    str("PackageRelativeAppId", u"", "");
  }
  return {"KernelProcess1v" + std::to_string(version),
          BuiltIn(known_provider::kKernelProcessGuid, 1,
                  static_cast<std::uint8_t>(version)),
          std::move(b).Take(), std::move(want)};
}

// Microsoft-Windows-Kernel-Network event 12 (TCPv4) or 28 (TCPv6),
// connection attempted. Addresses and ports in network byte order; the
// template gives them no out-type, so the fixture's schema is the template
// with KernelNetworkFixes applied, as the decoder hands it to the formatter.
inline EventFixture TcpConnect(bool v6) {
  Bytes b;
  b.U32(4321).U32(0);
  PropertyMap want = {{"PID", "4321"}, {"size", "0"}};
  if (v6) {
    b.Raw({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
    b.Raw({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x15, 0x5d, 0xff, 0xfe, 0x01,
           0x0a, 0x2b});
    want["daddr"] = "2001:db8::1";
    want["saddr"] = "fe80::215:5dff:fe01:a2b";
  } else {
    b.Raw({10, 0, 0, 5}).Raw({192, 168, 56, 10});
    want["daddr"] = "10.0.0.5";
    want["saddr"] = "192.168.56.10";
  }
  b.Raw({0x01, 0xBB}).Raw({0xC2, 0x9F});  // 443, 49823
  b.U16(1460).U16(1).U16(0).U16(1);
  want["dport"] = "443";
  want["sport"] = "49823";
  want["mss"] = "1460";
  want["sackopt"] = "1";
  want["tsopt"] = "0";
  want["wsopt"] = "1";
  b.U32(64240).U16(8).U16(8).U32(0xDEADBEEF).U32(0);
  want["rcvwin"] = "64240";
  want["rcvwinscale"] = "8";
  want["sndwinscale"] = "8";
  want["seqnum"] = "3735928559";
  want["connid"] = "0";
  EventSchema schema =
      BuiltIn(known_provider::kKernelNetworkGuid, v6 ? 28 : 12, 0);
  ApplyOutTypeFixes(KernelNetworkFixes(), schema);
  return {v6 ? "KernelNetwork28" : "KernelNetwork12", std::move(schema),
          std::move(b).Take(), std::move(want)};
}

// Microsoft-Windows-DNS-Client event 3006 (query started).
inline EventFixture DnsQuery() {
  EventSchema s = BuiltIn(known_provider::kDnsClientGuid, 3006, 0);
  Bytes b;
  b.Utf16(u"b\u00fccher.fileserver01.corp.example").U32(28);
  b.U64(0x140000000).Utf16(u"10.0.0.53;fd00::53;").U32(1).U32(0).U32(12).U32(0);
  PropertyMap want = {{"QueryName", "b\u00fccher.fileserver01.corp.example"},
                      {"QueryType", "28"},
                      {"QueryOptions", "5368709120"},
                      {"ServerList", "10.0.0.53;fd00::53;"},
                      {"IsNetworkQuery", "1"},
                      {"NetworkQueryIndex", "0"},
                      {"InterfaceIndex", "12"},
                      {"IsAsyncQuery", "0"}};
  return {"DnsClient3006", std::move(s), std::move(b).Take(), std::move(want)};
}

// Event 4104 (script block) of `provider`, version 1. `terminatePath`
// false leaves out the last string's NUL, as some writers do.
inline EventFixture ScriptBlock(const char* provider, bool terminatePath) {
  const bool core = provider != std::string_view(kPowerShell);
  EventSchema s = BuiltIn(core ? known_provider::kPowerShellCoreGuid
                               : known_provider::kPowerShellGuid,
                          4104, 1);
  Bytes b;
  b.U32(2).U32(3);
  // Non-ASCII from both planes (an emoji is a surrogate pair) and CR/LF.
  b.Utf16(
      u"Write-Host 'Gr\u00fc\u00dfe \U0001F30D \u65e5\u672c'\r\n"
      u"$x = \"a`tb\"\r\n");
  b.Utf16(u"6d2b7c1e-93a4-4f0e-8b5d-2c1f0a9e7d31");
  b.Utf16(u"C:\\Users\\\u00d6sterreich\\t\u00e4st.ps1", terminatePath);
  PropertyMap want = {
      {"MessageNumber", "2"},
      {"MessageTotal", "3"},
      {"ScriptBlockText",
       "Write-Host 'Gr\u00fc\u00dfe \U0001F30D \u65e5\u672c'\r\n"
       "$x = \"a`tb\"\r\n"},
      {"ScriptBlockId", "6d2b7c1e-93a4-4f0e-8b5d-2c1f0a9e7d31"},
      {"Path", "C:\\Users\\\u00d6sterreich\\t\u00e4st.ps1"}};
  return {std::string(core ? "PowerShellCore" : "PowerShell") + "4104" +
              (terminatePath ? "" : "Unterminated"),
          std::move(s), std::move(b).Take(), std::move(want)};
}

inline std::vector<EventFixture> AllEvents() {
  std::vector<EventFixture> all;
  for (int v = 0; v <= 3; ++v) all.push_back(ProcessStart(v));
  all.push_back(TcpConnect(false));
  all.push_back(TcpConnect(true));
  all.push_back(DnsQuery());
  all.push_back(ScriptBlock(kPowerShell, true));
  all.push_back(ScriptBlock(kPowerShellCore, false));
  return all;
}

// Formats from a heap block of exactly the data's size, so that ASan
// reports any read past the end.
inline Formatted FormatExact(const Formatter& f, const std::uint8_t* p,
                             std::size_t n, int pointerSize = 8,
                             Fallback* fallback = nullptr) {
  auto block = std::make_unique<std::uint8_t[]>(n);
  if (n > 0) std::memcpy(block.get(), p, n);
  return f.Format({block.get(), n}, pointerSize, fallback);
}

inline Formatted FormatExact(const Formatter& f,
                             const std::vector<std::uint8_t>& d,
                             int pointerSize = 8,
                             Fallback* fallback = nullptr) {
  return FormatExact(f, d.data(), d.size(), pointerSize, fallback);
}

inline std::string ErrorText(const Formatted& r) {
  return r.error ? r.error->message() : "";
}

}  // namespace sorix::etw::fixtures

#endif  // SORIX_AGENT_INTERNAL_ETW_FORMAT_FIXTURES_H_
