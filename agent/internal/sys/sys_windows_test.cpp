#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <optional>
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
  if (const auto want = Getenv("SORIX_EXPECT_HOSTNAME")) {
    EXPECT_EQ(*name, *want);
  }
}

// The environment is read as UTF-16: a key with characters that no ANSI
// code page holds comes through whole, and a value longer than the first
// buffer too; set to nothing is not the same as not set.
TEST(WindowsSysTest, GetenvReadsTheVariableAsUtf16) {
  const std::wstring name = L"SORIX_TEST_GETENV";
  const struct {
    const char* name;
    std::optional<std::wstring> value;
    std::optional<std::string> want;
  } cases[] = {
      {"not set", std::nullopt, std::nullopt},
      {"set to nothing", L"", ""},
      {"ASCII", L"k3y", "k3y"},
      {"Cyrillic, CJK, an emoji", L"\u043a\u043b\u044e\u0447-\u9375-\U0001F511",
       "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-\xe9\x8d\xb5-\xf0\x9f\x94\x91"},
      {"longer than the first buffer", std::wstring(300, L'\u00e9'),
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(::SetEnvironmentVariableW(name.c_str(),
                                          c.value ? c.value->c_str() : nullptr))
        << c.name;
    EXPECT_EQ(Getenv("SORIX_TEST_GETENV"), c.want) << c.name;
  }
  ::SetEnvironmentVariableW(name.c_str(), nullptr);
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
