#include <windows.h>
// CreateToolhelp32Snapshot, after windows.h.
#include <tlhelp32.h>

#include <vector>

#include "agent/internal/sys/cmdline.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/sys.h"
#include "agent/internal/sys/win32.h"

namespace sorix::sys {

std::optional<std::string> Getenv(const std::string& name) {
  const std::wstring wideName = win::Widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is also the length of a variable set to nothing.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::Narrow(value);
    }
    value.assign(n, L'\0');  // n counts the terminating null; try again
  }
}

std::uint32_t CurrentPID() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

bool OtherProcessMayHaveID(std::uint32_t rest, std::uint32_t modulus) {
  win::ScopedHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return true;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more;
       more = ::Process32NextW(snap.get(), &entry)) {
    const DWORD pid = entry.th32ProcessID;
    if (pid != 0 && pid != self && pid % modulus == rest) return true;
  }
  return ::GetLastError() != ERROR_NO_MORE_FILES;
}

// Split here rather than by CommandLineToArgvW: that lives in shell32,
// which loads user32 and gdi32, and a console process that has loaded
// either no longer gets CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT.
std::vector<std::string> CommandLine(int argc, char** argv) {
  std::vector<std::string> out;
  if (const wchar_t* line = ::GetCommandLineW()) {
    for (const std::wstring& arg : SplitCommandLine(line)) {
      out.push_back(win::Narrow(arg));
    }
    return out;
  }
  for (int i = 0; i < argc && argv[i] != nullptr; ++i)
    out.emplace_back(argv[i]);
  return out;
}

base::Result<std::string> Hostname() {
  // The first call fails with ERROR_MORE_DATA and gives the size needed,
  // terminating null included.
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::wstring buf(n + 1, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(),
                             &size)) {
      buf.resize(size);
      return win::Narrow(buf);
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_MORE_DATA) {
      return base::Fail(base::Error("hostname: " + ErrorText(err), err));
    }
    n = size;  // the name changed between the two calls
  }
  return base::Fail(
      base::Error("hostname: " + ErrorText(ERROR_MORE_DATA), ERROR_MORE_DATA));
}

DosDeviceMap ReadDosDevices() {
  DosDeviceMap out;
  std::vector<wchar_t> target(MAX_PATH);
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    const wchar_t drive[] = {letter, L':', L'\0'};
    DWORD n;
    while ((n = ::QueryDosDeviceW(drive, target.data(),
                                  static_cast<DWORD>(target.size()))) == 0 &&
           ::GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
           target.size() < 65536) {
      target.resize(target.size() * 2);
    }
    if (n == 0) continue;  // no such drive
    // The answer is a list of null-terminated names; the first is the
    // device the drive letter stands for now.
    const std::wstring device(target.data());
    if (device.empty()) continue;
    out.emplace_back(win::Narrow(device), win::Narrow(drive));
  }
  return out;
}

}  // namespace sorix::sys
