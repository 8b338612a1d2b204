// The collector sink on Windows with the client it makes itself (WinHTTP)
// and a spool directory on Windows files, against a loopback server.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "agent/internal/sink/collector/collector.h"
#include "agent/internal/sink/jsonline/jsonline.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/win32.h"
#include "tests/gunzip.h"
#include "tests/ingest_server.h"
#include "tests/windows_test_util.h"

namespace sorix::sink {
namespace {

namespace fs = std::filesystem;
using testing::Gunzip;
using testing::IngestServer;
using testing::Reply;
using testing::Request;
using testing::TempDir;

event::Event Dns(int i) {
  event::Event ev;
  ev.Kind = "network.dns";
  ev.Time = {.unixSeconds = 1741944414 + i, .nanos = 11320800};
  ev.Host = "hp-win-07";
  ev.Process.emplace().PID = 1880;
  ev.DNS.emplace();
  ev.DNS->QName = "host" + std::to_string(i) + ".corp.example";
  return ev;
}

Reply Answer(int status) {
  Reply r;
  r.status = status;
  return r;
}

std::vector<fs::path> SpoolFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(CollectorWindowsTest, RefusedBatchIsSpooledAndSentOnceTheCollectorIsBack) {
  // The second directory's name is not ASCII: every spool step (write,
  // rename, listing, read, removal) must reach Windows as UTF-16.
  for (const std::string sub :
       {"spool\\sorix", "spool-\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\\sorix"}) {
    SCOPED_TRACE(sub);
    IngestServer server;
    ASSERT_TRUE(server.Start());
    TempDir dir;
    // Nested and missing: NewCollector makes every level.
    const std::string spool = dir.Join(sub);
    const CollectorConfig cfg{
        .URL = server.BaseURL("/base/"), .Key = "k-123", .SpoolDir = spool};

    std::string lines;
    ASSERT_TRUE(AppendJSONLine(lines, Dns(1)));
    ASSERT_TRUE(AppendJSONLine(lines, Dns(2)));

    server.SetHandler([](const Request&) { return Answer(503); });
    {
      auto sink = NewCollector(cfg);
      ASSERT_TRUE(sink) << sink.error().message();
      ASSERT_TRUE((*sink)->Emit(Dns(1)));
      ASSERT_TRUE((*sink)->Emit(Dns(2)));
      ASSERT_TRUE((*sink)->Close());  // the final flush is refused
    }
    ASSERT_EQ(server.RequestCount(), 1u);
    const Request refused = server.Requests()[0];
    EXPECT_EQ(refused.target, "/base/api/v1/ingest");
    EXPECT_EQ(refused.Header("Authorization"), "Bearer k-123");
    EXPECT_EQ(refused.Header("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(refused.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(refused.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(refused.body), lines);

    const auto files = SpoolFiles(sys::win::Widen(spool));
    ASSERT_EQ(files.size(), 1u);
    const std::string name = sys::win::Narrow(files[0].filename().wstring());
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d+-\d{6}\.ndjson)")))
        << name;
    auto stored = sys::ReadFile(sys::win::Narrow(files[0].wstring()));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, lines);

    // Back up: a close with nothing buffered drains the spool.
    server.SetHandler([](const Request&) { return Answer(202); });
    {
      auto sink = NewCollector(cfg);
      ASSERT_TRUE(sink) << sink.error().message();
      ASSERT_TRUE((*sink)->Close());
    }
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(Gunzip(server.Requests()[1].body), lines);
    EXPECT_TRUE(SpoolFiles(sys::win::Widen(spool)).empty());
  }
}

TEST(CollectorWindowsTest, SpoolDirThatCannotBeMadeFailsConstruction) {
  TempDir dir;
  const std::string file = dir.Join("plain-file");
  ASSERT_TRUE(sys::CreateNew(file));
  auto sink = NewCollector(
      {.URL = "http://127.0.0.1:9", .Key = "k", .SpoolDir = file + "\\spool"});
  ASSERT_FALSE(sink);
  const base::Error& err = sink.error();
  EXPECT_EQ(
      err.message().rfind("collector: spool dir: mkdir " + file + ": ", 0), 0u)
      << err.message();
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->code(), ERROR_DIRECTORY);
}

}  // namespace
}  // namespace sorix::sink
