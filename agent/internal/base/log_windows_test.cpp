#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "agent/internal/base/log.h"
#include "tests/windows_test_util.h"

namespace sorix::base {
namespace {

// Points the process's standard error at a pipe while alive.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 1 << 16));
    saved_ = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, write_);
  }
  ~StderrPipe() {
    ::SetStdHandle(STD_ERROR_HANDLE, saved_);
    ::CloseHandle(write_);
    ::CloseHandle(read_);
  }
  // What has been written so far.
  std::string Take() {
    std::string out;
    DWORD avail = 0;
    while (::PeekNamedPipe(read_, nullptr, 0, nullptr, &avail, nullptr) &&
           avail > 0) {
      std::string buf(avail, '\0');
      DWORD n = 0;
      if (!::ReadFile(read_, buf.data(), avail, &n, nullptr)) break;
      out.append(buf, 0, n);
    }
    return out;
  }

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  HANDLE saved_ = nullptr;
};

ULONGLONG Seconds(const SYSTEMTIME& t) {
  FILETIME ft;
  EXPECT_TRUE(::SystemTimeToFileTime(&t, &ft));
  return ((ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime) / 10000000;
}

TEST(WindowsLogTest, EntriesGoToTheCurrentStandardErrorInLocalTime) {
  StderrPipe pipe;
  Logger logger;  // starts on standard error
  SYSTEMTIME before;
  ::GetLocalTime(&before);
  logger.Print("collector: send 3 events failed");
  SYSTEMTIME after;
  ::GetLocalTime(&after);

  const std::string got = pipe.Take();
  SYSTEMTIME logged{};
  char rest[128] = {};
  ASSERT_EQ(std::sscanf(got.c_str(), "%4hu/%2hu/%2hu %2hu:%2hu:%2hu %127[^\n]",
                        &logged.wYear, &logged.wMonth, &logged.wDay,
                        &logged.wHour, &logged.wMinute, &logged.wSecond, rest),
            7)
      << got;
  EXPECT_EQ(got.size(), 20 + std::string(rest).size() + 1) << got;
  EXPECT_EQ(std::string(rest), "collector: send 3 events failed");
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(got[got.size() - 2], 'd') << "a carriage return crept in";
  // Local time, not UTC: the stamp lies between the two local readings.
  EXPECT_LE(Seconds(before), Seconds(logged)) << got;
  EXPECT_LE(Seconds(logged), Seconds(after)) << got;
}

// On a console an entry shows as its text; Windows would read UTF-8 bytes
// in the console's code page.
TEST(WindowsLogTest, ConsoleShowsTheText) {
  if (testing::UnderWine()) {
    GTEST_SKIP() << "Wine's console without a display takes no writes to a "
                    "screen buffer of a test's own";
  }
  testing::ConsoleBuffer console(STD_ERROR_HANDLE);
  ASSERT_TRUE(console.ok()) << "no console to write to: " << ::GetLastError();
  Logger logger;
  logger.Print("sorix: capturing on \"hp-\xC3\xA9\xE2\x82\xAC\"");
  const std::wstring want = L"sorix: capturing on \"hp-\u00E9\u20AC\"";
  const std::wstring row = console.Row(0, 20 + static_cast<DWORD>(want.size()));
  ASSERT_EQ(row.size(), 20 + want.size());
  EXPECT_EQ(row.substr(20), want) << "the stamp is 20 characters";
}

}  // namespace
}  // namespace sorix::base
