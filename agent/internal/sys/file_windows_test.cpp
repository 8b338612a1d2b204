#include <gtest/gtest.h>
#include <windows.h>
// GetNamedSecurityInfoW and ConvertSidToStringSidW, after windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/sys/file.h"
#include "agent/internal/sys/win32.h"
#include "tests/windows_test_util.h"

namespace sorix::sys {
namespace {

using testing::TempDir;

// Drops the value, so that calls with different result types fit the one function signature of a
// case table. A success becomes nullopt, which the caller has to treat as a failed expectation.
template <typename T>
std::optional<base::Error> ErrorOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A failed read is recorded here and also gives "", so a test that expects an empty file still
// fails when the file cannot be read.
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
  // The second pass opens the file the first one made. Had that open truncated it, only "second\n"
  // would be left.
  for (const char* line : {"first\n", "second\n"}) {
    auto f = OpenAppend(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write(line));
    ASSERT_TRUE(f->Sync());
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(Read(path), "first\nsecond\n");
  // Spelled in UTF-16 by hand, not converted from `path`, so that a mistake in the conversion
  // cannot cancel itself out. The four bytes F0 9F 98 80 are U+1F600 here, two wchar_t units on
  // Windows.
  const std::wstring wide =
      dir.path().wstring() + L"\\events-\u00FC\u20AC\U0001F600.ndjson";
  EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES)
      << "the file does not carry its UTF-16 name";
}

TEST(WindowsFileTest, AnAppendedFileCanBeReadWhileOpen) {
  TempDir dir;
  const std::string path = dir.Join("live.ndjson");
  // Stays open through both reads, so each Read also shows that the append handle lets others open
  // the file for reading.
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
  // rfind with position 0 can match only at the very start, so this tests for a prefix and leaves
  // the system's own text after it open.
  EXPECT_EQ(w.error().message().rfind("write " + path + ": ", 0), 0u)
      << w.error().message();
  // The file is there because OpenAppend made it, and the refused write added nothing to it.
  EXPECT_EQ(Read(path), "");
}

TEST(WindowsFileTest, FailuresNameTheOperationThePathAndTheWindowsError) {
  TempDir dir;
  const std::string existing = dir.Join("existing");
  ASSERT_TRUE(CreateNew(existing));
  const std::string missingDir = dir.Join("no-such-dir\\x.ndjson");

  // `path` is the path the message must name, which need not be the one passed in: MakeDirs gets
  // existing\sub but has to name existing, the part that is a file.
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
    // For the missing file this is "open <dir>\absent: " followed by the text of error 2, compared
    // whole so that nothing extra slips in.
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
    // Windows ends its message texts with a line break, which would split a log line if it were
    // kept.
    const std::string text = ErrorText(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code;
    EXPECT_NE(text.back(), ' ') << code;
    // "winerror N" is the fallback for codes without a text, so these well-known codes must not
    // produce it.
    EXPECT_EQ(text.rfind("winerror", 0), std::string::npos)
        << code << " has no text: " << text;
  }
  // Bit 29 is set, which Windows reserves for codes that applications define, so there is no
  // system text. The fallback prints the code in decimal: 0x30000000 - 1 = 805306367.
  EXPECT_EQ(ErrorText(0x2FFFFFFF), "winerror 805306367");
}

TEST(WindowsFileTest, MakeDirsCreatesEveryMissingLevel) {
  TempDir dir;
  const std::wstring root = dir.path().wstring();
  // The order matters: the first case makes a, a\b and a\b\c, and the last one relies on finding a
  // already there.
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
    // Must come before the directory test: INVALID_FILE_ATTRIBUTES has every bit set, so a missing
    // path would pass as a directory.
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
  // A directory named like a data file, so that only its type can tell it apart in the listing and
  // in ReadRegularFile.
  ASSERT_TRUE(MakeDirs(sub + "\\inner.ndjson"));
  const std::string a = sub + "\\a-\xC3\xA9.ndjson";
  const std::string b = sub + "\\b.ndjson";
  // One file ends in a line break and the other does not, which is the difference
  // EndsInPartialLine has to see.
  for (const auto& [path, text] :
       {std::pair{a, std::string("first\n")}, {b, std::string("partial")}}) {
    auto f = CreateNew(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write(text));
  }

  auto entries = ReadDir(sub);
  ASSERT_TRUE(entries) << entries.error().message();
  // Keyed by name because a directory listing promises no order. An entry for "." or ".." would
  // show up as an extra key.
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
  // There are two layers: the outer result says whether the read worked, the inner optional
  // whether the path was a regular file. A directory is therefore a success without a value, as
  // the next check shows.
  EXPECT_EQ(content->value_or("(not a file)"), "first\n");
  auto inner = ReadRegularFile(sub + "\\inner.ndjson");
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_FALSE(inner->has_value());

  // b still holds "partial" at this point, so reading "first\n" from it proves that the target was
  // replaced.
  ASSERT_TRUE(RenameDurably(a, b));
  EXPECT_EQ(Read(b), "first\n");
  // The first rename used up a, so the same call now fails, and the message names the source, not
  // the target.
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

// A file a scanner holds open without letting others delete it cannot be
// renamed: the rename waits for it for about a second and then fails with
// the sharing violation, leaving both names as they were. (A scanner that
// lets go within that second is a check for a real host: see
// tests/windows/README.md.)
TEST(WindowsFileTest, RenameOfAFileHeldOpenFailsWithTheSharingViolation) {
  TempDir dir;
  const std::string from = dir.Join(".1-000001.ndjson.tmp");
  const std::string to = dir.Join("1-000001.ndjson");
  {
    auto f = CreateNew(from);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write("batch\n"));
  }
  win::ScopedHandle held(::CreateFileW(win::Widen(from).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.valid()) << ::GetLastError();
  auto r = RenameDurably(from, to);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ERROR_SHARING_VIOLATION) << r.error().message();
  held.reset();
  EXPECT_EQ(Read(from), "batch\n");
  ASSERT_TRUE(RenameDurably(from, to));
  EXPECT_EQ(Read(to), "batch\n");
}

// --- Standard streams.

const std::string kLine =
    "{\"host\":\"hp-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}\n";

File TakeStream(DWORD which) {
  return which == STD_OUTPUT_HANDLE ? File::Stdout() : File::Stderr();
}

// Redirected to a file or a pipe, a standard stream gets the UTF-8 bytes
// exactly as written.
TEST(WindowsFileTest, RedirectedStandardStreamsGetTheBytes) {
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE r = nullptr, w = nullptr;
    // The same thread writes first and reads afterwards, so the pipe has to hold the whole line.
    // The 65536 bytes asked for are far more than its 24.
    ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 1 << 16));
    win::ScopedHandle read(r), write(w);
    const HANDLE saved = ::GetStdHandle(which);
    ::SetStdHandle(which, w);
    // Taken while the pipe stands in for the stream, and the real handle goes back straight after.
    // The write below reaches the pipe only if the File keeps the handle it found here.
    File f = TakeStream(which);
    ::SetStdHandle(which, saved);
    auto written = f.Write(kLine);
    ASSERT_TRUE(written) << which << ": " << written.error().message();
    // Has 16 bytes to spare, 40 for a line of 24, so that an added carriage return or byte order
    // mark would be read too and fail the comparison.
    std::string got(kLine.size() + 16, '\0');
    DWORD n = 0;
    ASSERT_TRUE(
        ::ReadFile(r, got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
    got.resize(n);
    EXPECT_EQ(got, kLine) << which;
  }
}

// A console gets the text as UTF-16: WriteFile's bytes would be read in
// the console's code page.
TEST(WindowsFileTest, ConsoleStandardStreamsShowTheText) {
  if (testing::UnderWine()) {
    GTEST_SKIP() << "Wine's console without a display takes no writes to a "
                    "screen buffer of a test's own";
  }
  // kLine without its line break, which moves the cursor and leaves no character in the row. It is
  // 18 UTF-16 units long, as the last character of the host name takes two.
  const std::wstring shown = L"{\"host\":\"hp-\u00E9\u20AC\U0001F600\"}";
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    testing::ConsoleBuffer console(which);
    ASSERT_TRUE(console.ok()) << "no console: " << ::GetLastError();
    File f = TakeStream(which);
    auto written = f.Write(kLine);
    ASSERT_TRUE(written) << which << ": " << written.error().message();
    EXPECT_EQ(console.Row(0, static_cast<DWORD>(shown.size())), shown) << which;
  }
}

// --- Access rules of what the agent creates.

struct LocalFreeDeleter {
  // Windows allocates both the SID strings and the security descriptors read below with
  // LocalAlloc, so delete or free would be wrong for them.
  void operator()(void* p) const { ::LocalFree(p); }
};

// Gives a placeholder on failure, which equals no expected entry, so a bad SID shows up as a
// mismatch.
std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "(no SID)";
  std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
  return win::Narrow(text);
}

std::string ProcessUserSid() {
  HANDLE raw = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw));
  win::ScopedHandle token(raw);
  // Ample: a SID takes at most 68 bytes and the TOKEN_USER in front of it 16 on 64-bit Windows.
  std::vector<std::byte> buf(512);
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token.get(), TokenUser, buf.data(),
                                    static_cast<DWORD>(buf.size()), &size));
  // The Sid pointer points into buf, so the text has to be made before buf goes away.
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// A DACL as read back from the file system: whether it is protected, and
// each entry as "TYPE FLAGS MASK SID", in order.
struct ReadBack {
  // Stays false when the descriptor could not be read, which sets that apart from a DACL that was
  // read and has no entries.
  bool ok = false;
  bool isProtected = false;
  std::vector<std::string> entries;
};

ReadBack ReadDacl(const std::string& path) {
  ReadBack out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  std::wstring wide = win::Widen(path);
  const DWORD st = ::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &dacl, nullptr, &raw);
  EXPECT_EQ(st, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (st != ERROR_SUCCESS) return out;
  // dacl points into this block and must not be freed by itself. The entries are copied out as
  // strings because the block goes when the function returns.
  std::unique_ptr<void, LocalFreeDeleter> sd(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(::GetSecurityDescriptorControl(sd.get(), &control, &revision));
  out.ok = true;
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  // No DACL at all lets everyone in, while an empty one lets no one in, so the first gets an entry
  // of its own that no expected list contains.
  if (dacl == nullptr) {
    out.entries.push_back("(no DACL: everyone)");
    return out;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    std::string e = std::to_string(header->AceType) + " " +
                    std::to_string(header->AceFlags);
    // Only this type is decoded further. Any other keeps just its type and flags, such as "1 0"
    // for a plain deny entry, which cannot equal an expected one.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      e += " " + std::to_string(allowed->Mask) + " " +
           SidText(&allowed->SidStart);
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

// Files and directories the agent creates are open to its own user, SYSTEM
// and Administrators only, whatever the directory they are made in allows.
TEST(WindowsFileTest, WhatIsCreatedIsOpenToTheUserSystemAndAdministrators) {
  TempDir dir;
  const std::string user = ProcessUserSid();
  const std::string all = std::to_string(FILE_ALL_ACCESS);
  const std::string inherit =
      std::to_string(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  // A service running as SYSTEM has one entry for it.
  auto want = [&](const std::string& flags) {
    // With FILE_ALL_ACCESS at 0x1F01FF, the entry for SYSTEM on a directory reads "0 3 2032127
    // S-1-5-18", and on a file "0 0 2032127 S-1-5-18". The order counts, since the lists are
    // compared as vectors.
    std::vector<std::string> w = {"0 " + flags + " " + all + " " + user};
    if (user != "S-1-5-18") w.push_back("0 " + flags + " " + all + " S-1-5-18");
    w.push_back("0 " + flags + " " + all + " S-1-5-32-544");
    return w;
  };
  const std::string spool = dir.Join("spool-\xC3\xA9");
  ASSERT_TRUE(MakeDirs(spool + "\\nested"));
  const struct {
    const char* name;
    std::function<bool()> make;  // empty: made by MakeDirs above
    std::string path;
    // Directories pass their entries on to the files and directories made in them, 1 | 2 = 3; a
    // file has nothing to pass them to.
    std::string flags;
  } cases[] = {
      {"events file (OpenAppend)",
       [&] { return OpenAppend(dir.Join("events.ndjson")).has_value(); },
       dir.Join("events.ndjson"), "0"},
      {"spool file (CreateNew)",
       [&] { return CreateNew(spool + "\\1-000001.ndjson.tmp").has_value(); },
       spool + "\\1-000001.ndjson.tmp", "0"},
      {"directory made by MakeDirs", {}, spool + "\\nested", inherit},
      {"its parent made by the same call", {}, spool, inherit},
  };
  for (const auto& c : cases) {
    // Calling an empty std::function throws, so the directories made above skip this step.
    if (c.make) {
      ASSERT_TRUE(c.make()) << c.name;
    }
    const ReadBack got = ReadDacl(c.path);
    ASSERT_TRUE(got.ok) << c.name;
    if (testing::UnderWine()) {
      // Wine keeps no DACL: it turns the one given into a Unix mode and
      // reads one back from that mode, without the protection flag or the
      // Administrators entry. What it shows is that no one else, Everyone
      // in particular, was let in.
      const std::vector<std::string> allowed = want(c.flags);
      ASSERT_FALSE(got.entries.empty()) << c.name;
      for (const std::string& e : got.entries) {
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), e), allowed.end())
            << c.name << ": " << e;
      }
      continue;
    }
    // Protection keeps the parent's inheritable entries out. Without it, the list would depend on
    // where the directory lies.
    EXPECT_TRUE(got.isProtected) << c.name;
    EXPECT_EQ(got.entries, want(c.flags)) << c.name;
  }
}

// Like a POSIX mode, the rules of an existing file or directory stay.
TEST(WindowsFileTest, ExistingFilesAndDirectoriesKeepTheirRules) {
  TempDir dir;
  const std::string file = dir.Join("events.ndjson");
  const std::string sub = dir.Join("spool");
  {
    // Made without a security descriptor, so it gets the system's default rules and not the
    // agent's. The block closes the handle, whose share mode of 0 would otherwise make the
    // OpenAppend below fail.
    win::ScopedHandle h(::CreateFileW(win::Widen(file).c_str(), GENERIC_WRITE,
                                      0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h.valid());
  }
  ASSERT_TRUE(::CreateDirectoryW(win::Widen(sub).c_str(), nullptr));
  // Compared with a snapshot and not a fixed list, since the default rules depend on the machine
  // and the parent directory.
  const ReadBack fileBefore = ReadDacl(file);
  const ReadBack subBefore = ReadDacl(sub);
  ASSERT_TRUE(OpenAppend(file));
  ASSERT_TRUE(MakeDirs(sub));
  const ReadBack fileAfter = ReadDacl(file);
  const ReadBack subAfter = ReadDacl(sub);
  EXPECT_EQ(fileAfter.isProtected, fileBefore.isProtected);
  EXPECT_EQ(fileAfter.entries, fileBefore.entries);
  EXPECT_EQ(subAfter.isProtected, subBefore.isProtected);
  EXPECT_EQ(subAfter.entries, subBefore.entries);
}

}  // namespace
}  // namespace sorix::sys
