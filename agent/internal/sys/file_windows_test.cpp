#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agent/internal/sys/file.h"
#include "agent/internal/sys/win32.h"
#include "tests/windows_test_util.h"

namespace sorix::sys {
namespace {

using testing::TempDir;

template <typename T>
std::optional<base::Error> ErrorOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

std::string Read(const std::string& path) {
  auto got = ReadFile(path);
  EXPECT_TRUE(got) << path << ": " << got.error().message();
  return got ? *got : "";
}

TEST(WindowsFileTest, OpenAppendCreatesAppendsAndNeverTruncates) {
  TempDir dir;
  // Non-ASCII, outside the BMP too: the path must reach Windows as UTF-16.
  const std::string name = "events-\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80.ndjson";
  const std::string path = dir.Join(name);
  for (const char* line : {"first\n", "second\n"}) {
    auto f = OpenAppend(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write(line));
    ASSERT_TRUE(f->Sync());
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(Read(path), "first\nsecond\n");
  const std::wstring wide =
      dir.path().wstring() + L"\\events-\u00FC\u20AC\U0001F600.ndjson";
  EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES)
      << "the file does not carry its UTF-16 name";
}

TEST(WindowsFileTest, AnAppendedFileCanBeReadWhileOpen) {
  TempDir dir;
  const std::string path = dir.Join("live.ndjson");
  auto f = OpenAppend(path);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->Write("line\n"));
  // Each write went to the OS at once: a reader sees it with the file open.
  EXPECT_EQ(Read(path), "line\n");
  ASSERT_TRUE(f->Write("more\n"));
  EXPECT_EQ(Read(path), "line\nmore\n");
}

TEST(WindowsFileTest, WriteAfterCloseFails) {
  TempDir dir;
  const std::string path = dir.Join("closed.ndjson");
  auto f = OpenAppend(path);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->Close());
  auto w = f->Write("late\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(w.error().message().rfind("write " + path + ": ", 0), 0u)
      << w.error().message();
  EXPECT_EQ(Read(path), "");
}

TEST(WindowsFileTest, FailuresNameTheOperationThePathAndTheWindowsError) {
  TempDir dir;
  const std::string existing = dir.Join("existing");
  ASSERT_TRUE(CreateNew(existing));
  const std::string missingDir = dir.Join("no-such-dir\\x.ndjson");

  const struct {
    const char* name;
    std::function<std::optional<base::Error>()> call;
    std::string op, path;
    DWORD code;
  } cases[] = {
      {"append in a missing directory",
       [&] { return ErrorOf(OpenAppend(missingDir)); }, "open", missingDir,
       ERROR_PATH_NOT_FOUND},
      {"create an existing file", [&] { return ErrorOf(CreateNew(existing)); },
       "open", existing, ERROR_FILE_EXISTS},
      {"read a missing file",
       [&] { return ErrorOf(ReadFile(dir.Join("absent"))); }, "open",
       dir.Join("absent"), ERROR_FILE_NOT_FOUND},
      {"make a directory where a file is",
       [&] { return ErrorOf(MakeDirs(existing + "\\sub")); }, "mkdir", existing,
       ERROR_DIRECTORY},
  };
  for (const auto& c : cases) {
    const std::optional<base::Error> err = c.call();
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->code(), c.code) << c.name;
    EXPECT_EQ(err->message(), c.op + " " + c.path + ": " + ErrorText(c.code))
        << c.name;
  }
  EXPECT_EQ(::GetFileAttributesW(win::Widen(dir.Join("no-such-dir")).c_str()),
            INVALID_FILE_ATTRIBUTES)
      << "a failed open created the directory";
}

TEST(WindowsFileTest, ErrorTextIsWindowsOwnWithoutTheLineBreak) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
                     ERROR_ACCESS_DENIED, ERROR_FILE_EXISTS}) {
    const std::string text = ErrorText(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code;
    EXPECT_NE(text.back(), ' ') << code;
    EXPECT_EQ(text.rfind("winerror", 0), std::string::npos)
        << code << " has no text: " << text;
  }
  EXPECT_EQ(ErrorText(0x2FFFFFFF), "winerror 805306367");
}

TEST(WindowsFileTest, MakeDirsCreatesEveryMissingLevel) {
  TempDir dir;
  const std::wstring root = dir.path().wstring();
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"mixed separators", dir.Join("a/b\\c")},
      {"trailing separator", dir.Join("d\\e\\")},
      {"extended-length prefix", win::Narrow(L"\\\\?\\" + root + L"\\f\\g")},
      {"existing directory", dir.Join("a")},
  };
  for (const auto& c : cases) {
    auto r = MakeDirs(c.path);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    const DWORD attrs = ::GetFileAttributesW(win::Widen(c.path).c_str());
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES) << c.name;
    EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY) << c.name;
    EXPECT_TRUE(MakeDirs(c.path)) << c.name << ": a second call";
  }
}

// The calls the spool and the file sink make, in a directory whose name is
// not ASCII: names come back from the listing as UTF-8 with their types, a
// rename replaces its target, and only files are read.
TEST(WindowsFileTest, ListsReadsRenamesAndRemovesUnderANonAsciiName) {
  TempDir dir;
  const std::string sub = dir.Join("spool-\xC3\xBC\xE2\x82\xAC");
  ASSERT_TRUE(MakeDirs(sub + "\\inner.ndjson"));
  const std::string a = sub + "\\a-\xC3\xA9.ndjson";
  const std::string b = sub + "\\b.ndjson";
  for (const auto& [path, text] :
       {std::pair{a, std::string("first\n")}, {b, std::string("partial")}}) {
    auto f = CreateNew(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write(text));
  }

  auto entries = ReadDir(sub);
  ASSERT_TRUE(entries) << entries.error().message();
  std::map<std::string, DirEntry::Type> got;
  for (const auto& e : *entries) got[e.name] = e.type;
  const std::map<std::string, DirEntry::Type> want = {
      {"a-\xC3\xA9.ndjson", DirEntry::Type::kRegular},
      {"b.ndjson", DirEntry::Type::kRegular},
      {"inner.ndjson", DirEntry::Type::kDirectory}};
  EXPECT_EQ(got, want);

  EXPECT_FALSE(EndsInPartialLine(a));
  EXPECT_TRUE(EndsInPartialLine(b));
  EXPECT_FALSE(EndsInPartialLine(sub + "\\absent"));

  auto content = ReadRegularFile(a);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->value_or("(not a file)"), "first\n");
  auto inner = ReadRegularFile(sub + "\\inner.ndjson");
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_FALSE(inner->has_value());

  ASSERT_TRUE(RenameDurably(a, b));
  EXPECT_EQ(Read(b), "first\n");
  auto gone = RenameDurably(a, b);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "rename " + a + ": " + ErrorText(ERROR_FILE_NOT_FOUND));

  ASSERT_TRUE(RemoveFile(b));
  auto again = RemoveFile(b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ERROR_FILE_NOT_FOUND);
  entries = ReadDir(sub);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "inner.ndjson");
}

}  // namespace
}  // namespace sorix::sys
