#include <gtest/gtest.h>
#include <windows.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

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
  // "YYYY/MM/DD HH:MM:SS " and the message: 'd' stands for a digit.
  constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GT(got.size(), kStamp.size()) << got;
  for (std::size_t i = 0; i < kStamp.size(); ++i) {
    ASSERT_TRUE(kStamp[i] == 'd' ? got[i] >= '0' && got[i] <= '9'
                                 : got[i] == kStamp[i])
        << "at " << i << ": " << got;
  }
  const auto field = [&](std::size_t at, std::size_t len) {
    WORD v = 0;
    std::from_chars(got.data() + at, got.data() + at + len, v);
    return v;
  };
  SYSTEMTIME logged{};
  logged.wYear = field(0, 4);
  logged.wMonth = field(5, 2);
  logged.wDay = field(8, 2);
  logged.wHour = field(11, 2);
  logged.wMinute = field(14, 2);
  logged.wSecond = field(17, 2);
  const std::string rest =
      got.substr(kStamp.size(), got.find('\n') - kStamp.size());
  EXPECT_EQ(got.size(), kStamp.size() + rest.size() + 1) << got;
  EXPECT_EQ(rest, "collector: send 3 events failed");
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
