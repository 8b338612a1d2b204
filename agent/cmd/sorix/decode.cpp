#include "agent/cmd/sorix/decode.h"

#include <array>
#include <charconv>
#include <cstring>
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

// Sets `s` to `v`, which must not point into `s`. A kept event's texts
// mostly have the room already, and then this is one copy.
void setText(std::string& s, std::string_view v) {
  s.resize_and_overwrite(v.size(), [v](char* p, std::size_t) {
    std::memcpy(p, v.data(), v.size());
    return v.size();
  });
}

// prop's value for `name`, found by a search; `hint` learns where EventData
// holds it.
const etw::Value* searchProp(const etw::Record& record, std::string_view name,
                             std::size_t& hint) {
  if (record.eventData) {
    const etw::PropertyMap& m = *record.eventData;
    if (auto it = m.find(name); it != m.end()) {
      hint = static_cast<std::size_t>(it - m.begin());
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

// Where each of a mapper's look-ups found its property last time, kept per
// thread in a thread_local of the mapper. Records of one kind carry their
// properties in the same order, so one comparison mostly finds the name;
// the value is always prop's.
template <std::size_t N>
struct propHints {
  std::array<std::size_t, N> at{};

  // Inlined into each mapper, where `name` is a constant and its
  // comparison a few instructions.
  [[gnu::always_inline]] const etw::Value* operator()(const etw::Record& record,
                                                      std::size_t i,
                                                      std::string_view name) {
    if (record.eventData && at[i] < record.eventData->size()) {
      const auto& entry =
          *(record.eventData->begin() + static_cast<std::ptrdiff_t>(at[i]));
      if (entry.first.size() == name.size() &&
          std::memcmp(entry.first.data(), name.data(), name.size()) == 0) {
        return &entry.second;
      }
    }
    return searchProp(record, name, at[i]);
  }
};

// etwProcess, given the record's "PID" property.
std::optional<event::Process> processOf(const etw::Record& record,
                                        const etw::Value* pidProp) {
  std::uint32_t pid = u32(pidProp);
  if (pid == 0) pid = record.pid;
  if (pid == 0) return std::nullopt;
  event::Process p;
  p.PID = pid;
  return p;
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

// The sub-records a mapper fills; startEvent leaves these for it to
// overwrite and clears every other.
enum subRecords : unsigned {
  kProcess = 1,
  kExec = 2,
  kConnect = 4,
  kDNS = 8,
  kCommand = 16,
};

// Makes `ev` an Event of `kind` stamped with the record's time and the host,
// every other field zero except the sub-records named in `keep`, which the
// mapper then sets field by field. `ev` may hold an earlier event of the
// same mapper: its texts keep their room, so a reused event mostly needs no
// allocation.
event::Event& startEvent(event::Event& ev, std::string_view kind,
                         const etw::Record& record, std::string_view host,
                         unsigned keep) {
  setText(ev.Kind, kind);
  ev.Time = evTime(record);
  setText(ev.Host, host);
  ev.BootNanos = 0;
  ev.SessionID.clear();
  if (!(keep & kProcess)) ev.Process.reset();
  if (!(keep & kExec)) ev.Exec.reset();
  if (!(keep & kConnect)) ev.Connect.reset();
  if (!(keep & kDNS)) ev.DNS.reset();
  if (!(keep & kCommand)) ev.Command.reset();
  ev.File.reset();
  ev.TLS.reset();
  ev.Login.reset();
  return ev;
}

// The value of `o`, made first when there is none.
template <typename T>
T& reuse(std::optional<T>& o) {
  return o ? *o : o.emplace();
}

// An event built by `map` into a fresh Event, or none.
template <typename Mapper>
std::optional<event::Event> fresh(Mapper map, const etw::Record& record,
                                  std::string_view host) {
  std::optional<event::Event> out(std::in_place);
  if (!map(record, host, *out)) out.reset();
  return out;
}

// The mappers proper. Each builds its event into `ev` (fresh, or what the
// same mapper built last) and tells whether there is one; when there is
// none, `ev` holds anything.

bool mapExec(const etw::Record& record, std::string_view host,
             event::Event& ev) {
  thread_local propHints<4> props;
  const std::uint32_t pid = u32(props(record, 0, "ProcessID"));
  if (pid == 0 || pid == gSelfPID) return false;
  const std::string_view image = str(props(record, 1, "ImageName"));
  const std::uint32_t ppid = u32(props(record, 2, "ParentProcessID"));
  const std::uint32_t sid = u32(props(record, 3, "SessionID"));

  startEvent(ev, "process.exec", record, host, kProcess | kExec);
  sessionID(host, sid, ev.SessionID);
  event::Exec& x = reuse(ev.Exec);
  ntPathToDOS(image, dosDevices(), x.Filename);
  x.Truncated = false;
  auto& args = reuse(x.Args);
  args.resize(1);
  setText(args.front(), x.Filename);
  event::Process& p = reuse(ev.Process);
  p.PID = pid;
  p.PPID = ppid;
  p.UID = 0;
  p.GID = 0;
  setText(p.Comm, baseName(x.Filename));
  p.SID = sid;
  p.LoginUID.reset();
  return true;
}

bool mapDNS(const etw::Record& record, std::string_view host,
            event::Event& ev) {
  thread_local propHints<2> props;
  const std::string_view q = trimSpace(str(props(record, 0, "QueryName")));
  if (q.empty()) return false;
  startEvent(ev, "network.dns", record, host, kDNS);
  ev.Process = processOf(record, props(record, 1, "PID"));
  event::DNS& d = reuse(ev.DNS);
  setText(d.QName, q);
  d.QType.clear();
  return true;
}

bool mapConnect(const etw::Record& record, std::string_view host,
                event::Event& ev) {
  // Checking the ID first gives the same result as checking the properties
  // first, and the ID is the cheaper test.
  if (record.id != 12 && record.id != 28) return false;
  thread_local propHints<3> props;
  const std::string_view daddr = str(props(record, 0, "daddr"));
  const std::uint32_t port = u32(props(record, 1, "dport"));
  if (daddr.empty() || port == 0) return false;
  startEvent(ev, "network.connect", record, host, kConnect);
  ev.Process = processOf(record, props(record, 2, "PID"));
  event::Connect& c = reuse(ev.Connect);
  setText(c.Proto, "tcp");
  c.SrcIP.clear();
  c.SrcPort = 0;
  setText(c.DstIP, daddr);
  c.DstPort = static_cast<std::uint16_t>(port);
  return true;
}

bool mapPowerShell(const etw::Record& record, std::string_view host,
                   event::Event& ev) {
  thread_local propHints<2> props;
  const std::string_view text =
      trimSpace(str(props(record, 0, "ScriptBlockText")));
  if (text.empty()) return false;
  startEvent(ev, "shell.command", record, host, kCommand);
  ev.Process = processOf(record, props(record, 1, "PID"));
  event::Command& c = reuse(ev.Command);
  setText(c.Line, text);
  c.TTY.clear();
  return true;
}

// The mapper for the record, by provider name and event ID: which of
// `events` it builds into and how; none for a record no mapper takes.
using mapperFn = bool (*)(const etw::Record&, std::string_view, event::Event&);

struct mapperChoice {
  mapperFn map = nullptr;
  int slot = 0;
};

mapperChoice chooseMapper(const etw::Record& record) {
  const std::string_view provider = record.provider;
  if (provider == kKernelProcess) {
    if (record.id == 1) return {mapExec, 0};
  } else if (provider == kDNSClient) {
    if (record.id == 3006) return {mapDNS, 1};
  } else if (provider == kKernelNetwork) {
    return {mapConnect, 2};
  } else if (provider == kPowerShell || provider == kPowerShellCore) {
    if (record.id == 4104) return {mapPowerShell, 3};
  }
  return {};
}

}  // namespace

void initSelfPID(std::uint32_t pid) { gSelfPID = pid; }

std::uint32_t selfPID() { return gSelfPID; }

void initDosDevices(sys::DosDeviceMap devices) {
  dosDevices() = std::move(devices);
}

std::optional<event::Event> decodeETW(const etw::Record& record,
                                      std::string_view host) {
  const mapperChoice m = chooseMapper(record);
  if (m.map == nullptr) return std::nullopt;
  return fresh(m.map, record, host);
}

const event::Event* decodeETW(const etw::Record& record, std::string_view host,
                              eventScratch& scratch) {
  const mapperChoice m = chooseMapper(record);
  if (m.map == nullptr) return nullptr;
  event::Event& ev = scratch.events[static_cast<std::size_t>(m.slot)];
  return m.map(record, host, ev) ? &ev : nullptr;
}

std::optional<event::Event> etwExec(const etw::Record& record,
                                    std::string_view host) {
  return fresh(mapExec, record, host);
}

std::optional<event::Event> etwDNS(const etw::Record& record,
                                   std::string_view host) {
  return fresh(mapDNS, record, host);
}

std::optional<event::Event> etwConnect(const etw::Record& record,
                                       std::string_view host) {
  return fresh(mapConnect, record, host);
}

std::optional<event::Event> etwPowerShell(const etw::Record& record,
                                          std::string_view host) {
  return fresh(mapPowerShell, record, host);
}

std::optional<event::Process> etwProcess(const etw::Record& record) {
  return processOf(record, prop(record, "PID"));
}

std::string sessionID(std::string_view host, std::uint32_t sid) {
  std::string out;
  sessionID(host, sid, out);
  return out;
}

void sessionID(std::string_view host, std::uint32_t sid, std::string& out) {
  out.clear();
  if (sid == 0) return;
  char digits[10];  // 4294967295
  const auto r = std::to_chars(digits, digits + sizeof digits, sid);
  out.reserve(host.size() + 1 + static_cast<std::size_t>(r.ptr - digits));
  out.append(host);
  out.push_back(':');
  out.append(digits, r.ptr);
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
  std::string out;
  ntPathToDOS(path, devices, out);
  return out;
}

void ntPathToDOS(std::string_view path, const sys::DosDeviceMap& devices,
                 std::string& out) {
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    out.assign(path);
    return;
  }

  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& entry : devices) {
    const std::string& device = entry.first;
    if (device.empty() || !path.starts_with(device)) continue;
    if (path.size() > device.size() && path[device.size()] != '\\') continue;
    if (best == nullptr || device.size() > best->first.size()) best = &entry;
  }
  if (best != nullptr) {
    const std::string_view rest = path.substr(best->first.size());
    out.reserve(best->second.size() + rest.size());
    out.assign(best->second);
    out.append(rest);
    return;
  }

  const std::size_t at = findWindowsDir(path);
  if (at == std::string_view::npos) {
    out.assign(path);
    return;
  }
  const std::string_view rest = path.substr(at);
  out.reserve(2 + rest.size());
  out.assign("C:");
  out.append(rest);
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
