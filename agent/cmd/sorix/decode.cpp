#include "agent/cmd/sorix/decode.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "agent/cmd/sorix/jsonutil.h"

namespace sorix::cmd {
namespace {

// Written once at start-up, read by the capture thread (see decode.h).
std::uint32_t gSelfPID = 0;

// Never destroyed: a capture thread that outlives main (the service's capture
// task after its stop limit) may still read it while the process exits.
sys::DosDeviceMap& dosDevices() {
  static auto* devices = new sys::DosDeviceMap();
  return *devices;
}

constexpr std::string_view kKernelProcess = "Microsoft-Windows-Kernel-Process";
constexpr std::string_view kDNSClient = "Microsoft-Windows-DNS-Client";
constexpr std::string_view kKernelNetwork = "Microsoft-Windows-Kernel-Network";
constexpr std::string_view kPowerShell = "Microsoft-Windows-PowerShell";
constexpr std::string_view kPowerShellCore = "PowerShellCore";

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The white space of Go's unicode.IsSpace beyond ASCII, UTF-8 encoded.
// Each starts with a lead byte, so matching these exact byte sequences at
// either end of a text decodes as Go's DecodeRune / DecodeLastRune would.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",      // U+0085 NEL
    "\xC2\xA0",      // U+00A0 NO-BREAK SPACE
    "\xE1\x9A\x80",  // U+1680 OGHAM SPACE MARK
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",                                  // U+2028 LINE SEPARATOR
    "\xE2\x80\xA9",  // U+2029 PARAGRAPH SEPARATOR
    "\xE2\x80\xAF",  // U+202F NARROW NO-BREAK SPACE
    "\xE2\x81\x9F",  // U+205F MEDIUM MATHEMATICAL SPACE
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000

bool isASCIISpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

// Length of the white-space character `s` starts with, 0 when none.
std::size_t leadingSpace(std::string_view s) {
  const auto c = static_cast<unsigned char>(s.front());
  if (c < 0x80) return isASCIISpace(c) ? 1 : 0;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  if (s.starts_with(kIdeographicSpace)) return kIdeographicSpace.size();
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Length of the white-space character `s` ends with, 0 when none.
std::size_t trailingSpace(std::string_view s) {
  const auto c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return isASCIISpace(c) ? 1 : 0;
  if (s.ends_with(kIdeographicSpace)) return kIdeographicSpace.size();
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// The acting process: PID from the "PID" property, else the header process
// ID; none when both are 0. Only PID is set.
std::optional<event::Process> etwProcess(const etw::Record& record) {
  std::uint32_t pid = u32(prop(record, "PID"));
  if (pid == 0) pid = record.pid;
  if (pid == 0) return std::nullopt;
  event::Process p;
  p.PID = pid;
  return p;
}

// Whether `p` is the agent itself: its own lookups and connections (those
// of every post to the collector) would otherwise make records, and every
// batch the next one.
bool isSelf(const std::optional<event::Process>& p) {
  return p && gSelfPID != 0 && p->PID == gSelfPID;
}

// Where "\\Windows\\" first comes in `path`, or npos. Found from its 'W',
// which is rare in paths, where the backslash is not.
std::size_t findWindowsDir(std::string_view path) {
  constexpr std::string_view kDir = "Windows\\";
  for (std::size_t w = path.find('W', 1); w != std::string_view::npos;
       w = path.find('W', w + 1)) {
    if (path[w - 1] == '\\' && path.substr(w, kDir.size()) == kDir) {
      return w - 1;
    }
  }
  return std::string_view::npos;
}

// Sets a text field of a fresh Event. A string made from the text and moved
// in takes fewer steps than an assignment, which must allow for a string
// that already holds something, even part of the text itself.
void setText(std::string& field, std::string_view text) {
  field = std::string(text);
}

// A fresh Event of `kind` stamped with the record's time and the host, made
// in `out`; the mapper adds its sub-records.
event::Event& startEvent(std::optional<event::Event>& out,
                         std::string_view kind, const etw::Record& record,
                         std::string_view host) {
  event::Event& ev = out.emplace();
  setText(ev.Kind, kind);
  ev.Time = evTime(record);
  setText(ev.Host, host);
  return ev;
}

// The mappers proper, one for each kind of record. Each makes its Event in
// `out`, decodeETW's result, or leaves `out` empty when the record makes
// none: an Event is large, and is never moved on its way out.

void mapExec(const etw::Record& record, std::string_view host,
             std::optional<event::Event>& out) {
  const std::uint32_t pid = u32(prop(record, "ProcessID"));
  if (pid == 0 || pid == gSelfPID) return;
  const std::string_view image = str(prop(record, "ImageName"));
  const std::uint32_t ppid = u32(prop(record, "ParentProcessID"));
  const std::uint32_t sid = u32(prop(record, "SessionID"));

  event::Event& ev = startEvent(out, "process.exec", record, host);
  ev.SessionID = sessionID(host, sid);
  event::Exec& x = ev.Exec.emplace();
  x.Filename = ntPathToDOS(image, dosDevices());
  // One copy of the file name; a braced list would make two.
  x.Args.emplace(1, x.Filename);
  event::Process& p = ev.Process.emplace();
  p.PID = pid;
  p.PPID = ppid;
  p.Comm = baseName(x.Filename);
  p.SID = sid;
}

void mapDNS(const etw::Record& record, std::string_view host,
            std::optional<event::Event>& out) {
  const std::string_view q = trimSpace(str(prop(record, "QueryName")));
  if (q.empty()) return;
  std::optional<event::Process> proc = etwProcess(record);
  if (isSelf(proc)) return;
  event::Event& ev = startEvent(out, "network.dns", record, host);
  ev.Process = std::move(proc);
  setText(ev.DNS.emplace().QName, q);
}

void mapConnect(const etw::Record& record, std::string_view host,
                std::optional<event::Event>& out) {
  if (record.id != 12 && record.id != 28) return;
  const std::string_view daddr = str(prop(record, "daddr"));
  const std::uint32_t port = u32(prop(record, "dport"));
  if (daddr.empty() || port == 0) return;
  std::optional<event::Process> proc = etwProcess(record);
  if (isSelf(proc)) return;
  event::Event& ev = startEvent(out, "network.connect", record, host);
  ev.Process = std::move(proc);
  event::Connect& c = ev.Connect.emplace();
  setText(c.Proto, "tcp");
  setText(c.DstIP, daddr);
  c.DstPort = static_cast<std::uint16_t>(port);
}

void mapPowerShell(const etw::Record& record, std::string_view host,
                   std::optional<event::Event>& out) {
  const std::string_view text = trimSpace(str(prop(record, "ScriptBlockText")));
  if (text.empty()) return;
  event::Event& ev = startEvent(out, "shell.command", record, host);
  ev.Process = etwProcess(record);
  setText(ev.Command.emplace().Line, text);
}

}  // namespace

void initSelfPID(std::uint32_t pid) { gSelfPID = pid; }

std::uint32_t selfPID() { return gSelfPID; }

void initDosDevices(sys::DosDeviceMap devices) {
  dosDevices() = std::move(devices);
}

std::vector<etw::OutTypeFix> outTypeFixes(std::string_view provider) {
  using etw::InType;
  using etw::OutType;
  if (provider != kKernelNetwork) return {};
  return {
      {"daddr", InType::kUInt32, OutType::kIPv4},
      {"saddr", InType::kUInt32, OutType::kIPv4},
      {"daddr", InType::kBinary, OutType::kIPv6},
      {"saddr", InType::kBinary, OutType::kIPv6},
      {"dport", InType::kUInt16, OutType::kPort},
      {"sport", InType::kUInt16, OutType::kPort},
  };
}

std::optional<event::Event> decodeETW(const etw::Record& record,
                                      std::string_view host) {
  std::optional<event::Event> out;
  const std::string_view provider = record.provider;
  if (provider == kKernelProcess) {
    if (record.id == 1) mapExec(record, host, out);
  } else if (provider == kDNSClient) {
    if (record.id == 3006) mapDNS(record, host, out);
  } else if (provider == kKernelNetwork) {
    mapConnect(record, host, out);
  } else if (provider == kPowerShell || provider == kPowerShellCore) {
    if (record.id == 4104) mapPowerShell(record, host, out);
  }
  return out;
}

std::string sessionID(std::string_view host, std::uint32_t sid) {
  if (sid == 0) return {};
  char digits[10];  // 4294967295
  const auto r = std::to_chars(digits, digits + sizeof digits, sid);
  std::string out;
  out.reserve(host.size() + 1 + static_cast<std::size_t>(r.ptr - digits));
  out.append(host);
  out.push_back(':');
  out.append(digits, r.ptr);
  return out;
}

const etw::Value* prop(const etw::Record& record, std::string_view name) {
  if (record.eventData) {
    if (auto it = record.eventData->find(name); it != record.eventData->end()) {
      return &it->second;
    }
  }
  if (record.userData) {
    if (auto it = record.userData->find(name); it != record.userData->end()) {
      return &it->second;
    }
  }
  return nullptr;
}

base::Time evTime(const etw::Record& record) {
  if (!record.created) return base::Now();
  base::Time t = *record.created;
  t.offsetSeconds = 0;  // same instant, shown in UTC
  return t;
}

std::string ntPathToDOS(std::string_view path) {
  return ntPathToDOS(path, dosDevices());
}

std::string ntPathToDOS(std::string_view path,
                        const sys::DosDeviceMap& devices) {
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    return std::string(path);
  }

  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& entry : devices) {
    const std::string& device = entry.first;
    if (device.empty() || !path.starts_with(device)) continue;
    if (path.size() > device.size() && path[device.size()] != '\\') continue;
    if (best == nullptr || device.size() > best->first.size()) best = &entry;
  }
  if (best != nullptr) {
    return best->second + std::string(path.substr(best->first.size()));
  }

  const std::size_t at = findWindowsDir(path);
  if (at == std::string_view::npos) return std::string(path);
  return "C:" + std::string(path.substr(at));
}

std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  return path.substr(i);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = leadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = trailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace sorix::cmd
