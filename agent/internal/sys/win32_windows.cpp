#include <climits>

#include "agent/internal/sys/win32.h"

namespace sorix::sys::win {

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  // The Win32 converters take int lengths; longer texts go in pieces that
  // end on a character boundary.
  while (!utf8.empty()) {
    std::size_t take = std::min<std::size_t>(utf8.size(), INT_MAX / 2);
    while (take < utf8.size() && take > 0 &&
           (static_cast<unsigned char>(utf8[take]) & 0xC0) == 0x80) {
      --take;
    }
    const int in = static_cast<int>(take);
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    if (n <= 0) break;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data() + at, n);
    utf8.remove_prefix(take);
  }
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  std::string out;
  while (!utf16.empty()) {
    std::size_t take = std::min<std::size_t>(utf16.size(), INT_MAX / 4);
    // Do not split a surrogate pair.
    if (take < utf16.size() && take > 0 && utf16[take - 1] >= 0xD800 &&
        utf16[take - 1] <= 0xDBFF) {
      --take;
    }
    const int in = static_cast<int>(take);
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr,
                                        0, nullptr, nullptr);
    if (n <= 0) break;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data() + at, n,
                          nullptr, nullptr);
    utf16.remove_prefix(take);
  }
  return out;
}

}  // namespace sorix::sys::win
