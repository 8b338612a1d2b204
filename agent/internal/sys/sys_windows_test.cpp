/*
 * Runs the Windows implementations of sys.h on the real machine and the converters of win32.h on
 * fixed text. The host name and the drive map differ from machine to machine, so those tests check
 * the form of the answer and compare it with a second source: an environment variable for the
 * name, the Windows directory for the system drive. The conversions have one right answer each and
 * are compared exactly.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <set>
#include <string>

#include "agent/internal/sys/sys.h"
#include "agent/internal/sys/win32.h"

namespace sorix::sys {
namespace {

TEST(WindowsSysTest, HostnameIsTheMachinesName) {
  auto name = Hostname();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
  // CI passes the host name it expects (under Wine, the Linux host's).
  if (const char* want = std::getenv("SORIX_EXPECT_HOSTNAME")) {
    EXPECT_EQ(*name, want);
  }
}

TEST(WindowsSysTest, DosDevicesMapDriveLettersToDevices) {
  const DosDeviceMap devices = ReadDosDevices();
  wchar_t windir[MAX_PATH];
  // The result is the path's length, 0 on failure. More than 2 means there is a drive prefix such
  // as "C:" to cut off below.
  ASSERT_GT(::GetSystemWindowsDirectoryW(windir, MAX_PATH), 2u);
  const std::string systemDrive = win::Narrow(std::wstring(windir, 2));

  std::set<std::string> drives;
  bool sawSystemDrive = false;
  for (const auto& [device, drive] : devices) {
    // Fatal, unlike the checks after it, because they index drive[0] and drive[1].
    ASSERT_EQ(drive.size(), 2u) << drive;
    EXPECT_TRUE(drive[0] >= 'A' && drive[0] <= 'Z' && drive[1] == ':') << drive;
    EXPECT_TRUE(drives.insert(drive).second) << drive << " twice";
    EXPECT_FALSE(device.empty()) << drive;
    if (drive == systemDrive) {
      sawSystemDrive = true;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(device.rfind("\\Device\\", 0), 0u) << device;
    }
  }
  EXPECT_TRUE(sawSystemDrive) << systemDrive << " is missing";
}

TEST(WindowsSysTest, Utf8AndUtf16ConvertBothWays) {
  const struct {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"empty", "", L""},
      {"ascii", "C:\\hp\\events.ndjson", L"C:\\hp\\events.ndjson"},
      {"two and three bytes", "\xC3\xBC\xE2\x82\xAC", L"\u00FC\u20AC"},
      {"outside the BMP", "\xF0\x9F\x98\x80", L"\U0001F600"},
      {"embedded null", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::Widen(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(win::Narrow(c.utf16), c.utf8) << c.name;
  }
  // Ill-formed input becomes U+FFFD instead of failing.
  EXPECT_EQ(win::Widen("a\xFF"
                       "b"),
            L"a\uFFFDb");
  EXPECT_EQ(win::Narrow(std::wstring(L"a") + wchar_t(0xD800) + L"b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace sorix::sys
