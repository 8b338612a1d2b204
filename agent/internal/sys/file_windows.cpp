#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/console_windows.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/retry.h"
#include "agent/internal/sys/win32.h"

namespace sorix::sys {

namespace {

// winhttp.dll keeps the texts of its own error codes (12000 to 12999); the
// system's message table does not have them.
constexpr DWORD kWinHttpErrorFirst = 12000;
constexpr DWORD kWinHttpErrorLast = 12999;

std::wstring FormatMessageText(DWORD code) {
  const DWORD lang = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 && code >= kWinHttpErrorFirst && code <= kWinHttpErrorLast) {
    if (HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll")) {
      n = ::FormatMessageW(
          FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
              FORMAT_MESSAGE_IGNORE_INSERTS,
          winhttp, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    }
  }
  std::wstring text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) ::LocalFree(buf);
  return text;
}

}  // namespace

// Windows' own text, as FormatMessageW gives it, without the line break it
// ends with; "winerror N" for a code that has none.
std::string ErrorText(std::int64_t code) {
  std::wstring text = FormatMessageText(static_cast<DWORD>(code));
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' ||
                           text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "winerror " + std::to_string(code);
  return win::Narrow(text);
}

base::Error PathError(std::string_view op, std::string_view path,
                      std::int64_t code) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrorText(code));
  return base::Error(std::move(msg), code);
}

namespace {

HANDLE AsHandle(File::Handle h) { return reinterpret_cast<HANDLE>(h); }
File::Handle FromHandle(HANDLE h) { return reinterpret_cast<File::Handle>(h); }

// The C library's standard handles are the process's; an invalid one (a GUI
// or service process without a console) makes writes fail, not crash.
File::Handle StdHandle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return -1;
  return FromHandle(h);
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(other.handle_),
      owned_(other.owned_),
      console_(other.console_),
      path_(std::move(other.path_)) {
  other.handle_ = kInvalid;
  other.owned_ = false;
  other.console_ = false;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = other.handle_;
    owned_ = other.owned_;
    console_ = other.console_;
    path_ = std::move(other.path_);
    other.handle_ = kInvalid;
    other.owned_ = false;
    other.console_ = false;
  }
  return *this;
}

File::~File() { (void)Close(); }

// Whether the stream is a console is asked once, here: a process's standard
// handles stay what they were at start-up.
File File::Stdout() {
  const Handle h = StdHandle(STD_OUTPUT_HANDLE);
  return File(h, false, "/dev/stdout", base::win::IsConsole(AsHandle(h)));
}
File File::Stderr() {
  const Handle h = StdHandle(STD_ERROR_HANDLE);
  return File(h, false, "/dev/stderr", base::win::IsConsole(AsHandle(h)));
}

base::Result<void> File::Write(std::string_view data) {
  if (!valid()) {
    return base::Fail(PathError("write", path_, ERROR_INVALID_HANDLE));
  }
  if (console_) {
    if (const DWORD err =
            base::win::WriteConsoleUtf8(AsHandle(handle_), data)) {
      return base::Fail(PathError("write", path_, err));
    }
    return {};
  }
  while (!data.empty()) {
    const DWORD chunk =
        data.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle_), data.data(), chunk, &written,
                     nullptr)) {
      return base::Fail(PathError("write", path_, ::GetLastError()));
    }
    if (written == 0) {
      return base::Fail(PathError("write", path_, ERROR_HANDLE_DISK_FULL));
    }
    data.remove_prefix(written);
  }
  return {};
}

base::Result<void> File::Sync() {
  if (!valid()) {
    return base::Fail(PathError("sync", path_, ERROR_INVALID_HANDLE));
  }
  if (!::FlushFileBuffers(AsHandle(handle_))) {
    return base::Fail(PathError("sync", path_, ::GetLastError()));
  }
  return {};
}

base::Result<void> File::Close() {
  if (!valid()) return {};
  HANDLE h = AsHandle(handle_);
  const bool owned = owned_;
  handle_ = kInvalid;
  owned_ = false;
  if (owned && !::CloseHandle(h)) {
    return base::Fail(PathError("close", path_, ::GetLastError()));
  }
  return {};
}

namespace {

enum class Access { kAsParent, kOwnerOnly };

// With kOwnerOnly a file that the call creates gets OwnerOnlySecurity's rules,
// the reading of mode 0600 here; an existing file keeps its own.
base::Result<win::ScopedHandle> Open(const std::string& path, DWORD access,
                                     DWORD share, DWORD disposition,
                                     Access rules = Access::kAsParent) {
  std::optional<win::OwnerOnlySecurity> security;
  if (rules == Access::kOwnerOnly) {
    auto made = win::OwnerOnlySecurity::Make(/*directory=*/false);
    if (!made) return base::Fail(PathError("open", path, made.error().code()));
    security = std::move(*made);
  }
  const std::wstring wide = win::Widen(path);
  // Not inherited by child processes, like O_CLOEXEC.
  win::ScopedHandle h(::CreateFileW(
      wide.c_str(), access, share, security ? security->attributes() : nullptr,
      disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return base::Fail(PathError("open", path, ::GetLastError()));
  return h;
}

}  // namespace

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
// the file, whoever else writes to it, and nothing here can overwrite
// what is there. OPEN_ALWAYS creates a missing file and never truncates.
base::Result<File> OpenAppend(const std::string& path) {
  auto h = Open(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
                OPEN_ALWAYS, Access::kOwnerOnly);
  if (!h) return base::Fail(h.error());
  return File(FromHandle(h->release()), true, path);
}

base::Result<File> CreateNew(const std::string& path) {
  auto h = Open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
                Access::kOwnerOnly);
  if (!h) return base::Fail(h.error());
  return File(FromHandle(h->release()), true, path);
}

base::Result<std::string> ReadFile(const std::string& path) {
  auto h = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                OPEN_EXISTING);
  if (!h) return base::Fail(h.error());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h->get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;  // a pipe's writer has gone
      return base::Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

namespace {

bool ReparseOrDirectory(DWORD attrs) {
  return (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
         0;
}

}  // namespace

base::Result<std::optional<std::string>> ReadRegularFile(
    const std::string& path) {
  const std::wstring wide = win::Widen(path);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not what it names.
  win::ScopedHandle h(::CreateFileW(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr));
  if (!h.valid()) return base::Fail(PathError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(h.get(), &info) ||
      ReparseOrDirectory(info.dwFileAttributes)) {
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return base::Fail(PathError("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return std::optional<std::string>(std::move(out));
}

bool EndsInPartialLine(const std::string& path) {
  const std::wstring wide = win::Widen(path);
  win::ScopedHandle h(::CreateFileW(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!h.valid() || ::GetFileType(h.get()) != FILE_TYPE_DISK ||
      !::GetFileSizeEx(h.get(), &size) || size.QuadPart == 0) {
    return false;
  }
  LARGE_INTEGER at{};
  at.QuadPart = size.QuadPart - 1;
  char last = '\n';
  DWORD n = 0;
  return ::SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN) &&
         ::ReadFile(h.get(), &last, 1, &n, nullptr) && n == 1 && last != '\n';
}

// MOVEFILE_WRITE_THROUGH returns once the move is on the disk, which is what
// a flush of the directory gives on POSIX.
namespace {

// How long a rename waits for a scanner or indexer that opened a file just
// written (a sharing violation, or access denied while the file is held
// for deletion) before it counts as failed.
constexpr std::chrono::milliseconds kBusyWindow{1000};
constexpr std::chrono::milliseconds kBusyStep{50};

bool HeldByAnother(std::int64_t code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

void Pause(std::chrono::milliseconds d) {
  ::Sleep(static_cast<DWORD>(d.count()));
}

}  // namespace

// MOVEFILE_WRITE_THROUGH promises only that a move done as a copy and a
// delete (to another volume) is on the disk when the call returns; for a
// rename on one volume, the case here, it promises nothing more. So the
// file is flushed under its new name as well (FlushFileBuffers writes the
// file's data and metadata and has the disk flush its cache), which the
// data itself needs no longer: the caller flushed it before the rename.
base::Result<void> RenameDurably(const std::string& from,
                                 const std::string& path) {
  const std::wstring wideFrom = win::Widen(from);
  const std::wstring widePath = win::Widen(path);
  const std::int64_t moved = RetryWhileBusy(
      [&]() -> std::int64_t {
        return ::MoveFileExW(wideFrom.c_str(), widePath.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : ::GetLastError();
      },
      HeldByAnother, Pause, kBusyWindow, kBusyStep);
  if (moved != 0) return base::Fail(PathError("rename", from, moved));
  win::ScopedHandle h;
  const std::int64_t opened = RetryWhileBusy(
      [&]() -> std::int64_t {
        h = win::ScopedHandle(::CreateFileW(
            widePath.c_str(), GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return h.valid() ? 0 : ::GetLastError();
      },
      HeldByAnother, Pause, kBusyWindow, kBusyStep);
  if (opened != 0) return base::Fail(PathError("sync", path, opened));
  if (!::FlushFileBuffers(h.get())) {
    return base::Fail(PathError("sync", path, ::GetLastError()));
  }
  return {};
}

base::Result<void> RemoveFile(const std::string& path) {
  if (!::DeleteFileW(win::Widen(path).c_str())) {
    return base::Fail(PathError("remove", path, ::GetLastError()));
  }
  return {};
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::wstring pattern = win::Widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') {
    pattern += L'\\';
  }
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // An empty directory still lists "." and ".."; only a root can have none.
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};
    return base::Fail(PathError("open", path, err));
  }
  std::vector<DirEntry> out;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD attrs = found.dwFileAttributes;
    DirEntry e;
    e.name = win::Narrow(name);
    e.type =
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? DirEntry::Type::kOther
        : (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0   ? DirEntry::Type::kDirectory
                                                    : DirEntry::Type::kRegular;
    out.push_back(std::move(e));
  } while (::FindNextFileW(h, &found));
  const DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES)
    return base::Fail(PathError("read", path, err));
  return out;
}

namespace {

bool IsDirectory(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Where the directories that may need creating start: after "C:\", after
// "\\server\share\" or "\\?\C:\", or at the start of a relative path.
std::size_t RootLength(const std::wstring& p) {
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    std::size_t i = 2;
    // \\?\C:\ and \\.\C:\ name a drive; \\server\share a share.
    if (p.size() >= 4 && (p[2] == L'?' || p[2] == L'.') && IsSeparator(p[3])) {
      i = 4;
      if (p.size() >= i + 2 && p[i + 1] == L':') {
        i += 2;
        while (i < p.size() && IsSeparator(p[i])) ++i;
        return i;
      }
    }
    for (int part = 0; part < 2 && i < p.size(); ++part) {
      while (i < p.size() && !IsSeparator(p[i])) ++i;
      while (i < p.size() && IsSeparator(p[i])) ++i;
    }
    return i;
  }
  std::size_t i = 0;
  if (p.size() >= 2 && p[1] == L':') i = 2;
  while (i < p.size() && IsSeparator(p[i])) ++i;
  return i;
}

}  // namespace

// Every directory made here gets OwnerOnlySecurity's rules, inherited by
// what is made inside: the reading of mode 0700. Existing ones keep theirs.
base::Result<void> MakeDirs(const std::string& path) {
  const std::wstring wide = win::Widen(path);
  if (IsDirectory(wide)) return {};
  auto security = win::OwnerOnlySecurity::Make(/*directory=*/true);
  if (!security) {
    return base::Fail(PathError("mkdir", path, security.error().code()));
  }
  std::size_t i = RootLength(wide);
  while (i < wide.size()) {
    while (i < wide.size() && !IsSeparator(wide[i])) ++i;
    const std::wstring partial = wide.substr(0, i);
    if (!::CreateDirectoryW(partial.c_str(), security->attributes())) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS || !IsDirectory(partial)) {
        const DWORD code = err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err;
        return base::Fail(PathError("mkdir", win::Narrow(partial), code));
      }
    }
    while (i < wide.size() && IsSeparator(wide[i])) ++i;
  }
  return {};
}

}  // namespace sorix::sys
