#include "agent/internal/base/console_windows.h"

#include <algorithm>
#include <string>

namespace sorix::base::win {
namespace {

// Text beyond this goes in pieces that end on a character boundary, so that
// the converter's int sizes hold; a record's line is far shorter.
constexpr std::size_t kPieceBytes = std::size_t{1} << 24;

DWORD WriteWide(HANDLE h, std::wstring_view rest) {
  while (!rest.empty()) {
    DWORD written = 0;
    if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()),
                         &written, nullptr)) {
      return ::GetLastError();
    }
    if (written == 0) return ERROR_WRITE_FAULT;
    rest.remove_prefix(written);
  }
  return 0;
}

}  // namespace

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(h, &mode) != 0;
}

DWORD WriteConsoleUtf8(HANDLE h, std::string_view text) {
  std::wstring wide;
  while (!text.empty()) {
    std::size_t take = std::min(text.size(), kPieceBytes);
    while (take < text.size() && take > 0 &&
           (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) {
      --take;
    }
    const int in = static_cast<int>(take);
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, nullptr, 0);
    if (n <= 0) return ::GetLastError();
    wide.resize(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, wide.data(), n);
    if (const DWORD err = WriteWide(h, wide)) return err;
    text.remove_prefix(take);
  }
  return 0;
}

}  // namespace sorix::base::win
