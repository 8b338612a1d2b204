#include "agent/internal/sys/eventlog_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace sorix::sys::win {
namespace {

TEST(EventLogTest, EntryBecomesTheInsertString) {
  const std::wstring longest(31839, L'x');
  const struct {
    const char* name;
    std::string entry;
    std::wstring want;
  } cases[] = {
      {"line feed dropped", "2027/01/05 00:30:00 sorix: stop\n",
       L"2027/01/05 00:30:00 sorix: stop"},
      {"no line feed", "a", L"a"},
      {"only the last line feed", "a\n\n", L"a\n"},
      {"UTF-8 to UTF-16", "key \xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91",
       L"key \u00e9\u20ac\U0001F511"},
      {"cut to what an insert string holds", std::string(40000, 'x') + "\n",
       longest},
      // The cut would fall between the halves of the emoji: it goes whole.
      {"no half surrogate pair at the cut",
       std::string(31838, 'x') + "\xf0\x9f\x94\x91", std::wstring(31838, L'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventText(c.entry), c.want) << c.name;
  }
}

// Event Viewer shows an event by formatting its ID's message from the file
// that the source's EventMessageFile names, sorix.exe, with the insert
// strings: that must give the line itself.
TEST(EventLogTest, SorixExeHoldsTheMessageOfALogLine) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring exe(self, n);
  exe.resize(exe.find_last_of(L"\\/") + 1);
  exe += L"sorix.exe";  // built beside the test binary
  HMODULE module = ::LoadLibraryExW(
      exe.c_str(), nullptr,
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr)
      << "cannot load sorix.exe beside the tests: " << ::GetLastError();
  const std::wstring line = EventText("2027/01/05 00:30:00 sorix: a %2 b\n");
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(line.c_str())};
  wchar_t* text = nullptr;
  const DWORD len = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
          FORMAT_MESSAGE_ARGUMENT_ARRAY,
      module, LogLineEventID(), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&text), 0,
      reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  const DWORD err = ::GetLastError();
  ::FreeLibrary(module);
  ASSERT_GT(len, 0u) << "no message " << LogLineEventID() << ": " << err;
  EXPECT_EQ(std::wstring(text, len), line);
  ::LocalFree(text);
}

}  // namespace
}  // namespace sorix::sys::win
