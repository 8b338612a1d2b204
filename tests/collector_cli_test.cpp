// The binary with --sink=collector against a loopback ingest server: the
// sensor key reaches the collector as the bearer token and nowhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/child.h"
#include "tests/gunzip.h"
#include "tests/ingest_server.h"

namespace sorix::e2e {
namespace {

const std::string kTrace =
    std::string(SORIX_SOURCE_DIR) + "/examples/sample-trace.jsonl";

TEST(CollectorRunTest, KeyIsSentAsBearerTokenOnly) {
  struct testCase {
    std::string name;
    std::string keyFileContent;  // "" for no --key-file
    std::string env;             // HP_SENSOR_KEY, "" for unset
    std::string key;             // what the collector must see
  };
  const std::vector<testCase> cases = {
      {"key file, trimmed", "  s3cret-from-file\r\n", "HP_SENSOR_KEY=unused",
       "s3cret-from-file"},
      {"variable, trimmed", "", "HP_SENSOR_KEY=\ts3cret-from-env \n",
       "s3cret-from-env"},
  };
  for (const testCase& c : cases) {
    sorix::testing::IngestServer server;
    ASSERT_TRUE(server.Start()) << c.name;
    tempDir dir;
    std::vector<std::string> args = {"--sink=collector", "--host=hp-e2e",
                                     "--collector-url=" + server.BaseURL()};
    if (!c.keyFileContent.empty()) {
      args.push_back("--key-file=" + dir.write("key", c.keyFileContent));
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "SORIX_SIM_TRACE=" + kTrace};
    if (!c.env.empty()) env.push_back(c.env);

    const result r = runSorix({.args = args, .env = env});
    EXPECT_TRUE(r.status.exited && r.status.code == 0)
        << c.name << ": " << describe(r.status) << "\n"
        << r.err;
    // The sink's Close made the last flush before the process ended.
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty()) << c.name << "\n" << r.err;
    for (const auto& req : requests) {
      EXPECT_EQ(req.method, "POST") << c.name;
      EXPECT_EQ(req.target, "/api/v1/ingest") << c.name;
      EXPECT_EQ(req.Header("Authorization"), "Bearer " + c.key) << c.name;
    }
    EXPECT_EQ(r.err.find(c.key), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(CollectorRunTest, UnreachableCollectorSpoolsWithoutShowingTheKey) {
  tempDir dir;
  const std::string spool = dir.path("spool");
  const std::string log = dir.path("sorix.log");
  // Port 1 on the loopback: nothing listens there, the post is refused.
  const result r = runSorix(
      {.args = {"--sink=collector", "--collector-url=http://127.0.0.1:1",
                "--spool-dir=" + spool, "--log-file=" + log},
       .env = {"PATH=/usr/bin:/bin", "SORIX_SIM_TRACE=" + kTrace,
               "HP_SENSOR_KEY=s3cret-never-shown"}});
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << describe(r.status);
  std::size_t spooled = 0;
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    spooled += e.path().extension() == ".ndjson";
  }
  EXPECT_GE(spooled, 1u);
  const std::string logged = readFile(log).value_or("");
  EXPECT_EQ(logged.find("s3cret-never-shown"), std::string::npos) << logged;
  EXPECT_EQ(r.err, "");
}

// A fatal error once capture has begun (a malformed line at the end of the
// trace ends it with the consumer's error: status 1) still closes the sink
// first: the records read before it are spooled while the collector is
// down, or posted when it is up, as in a run without the bad line, and the
// log says how many.
TEST(CollectorRunTest, FatalErrorAfterTheStartClosesTheSinkFirst) {
  const std::string sample = readFile(kTrace).value_or("");
  ASSERT_FALSE(sample.empty());
  for (const bool up : {false, true}) {
    std::string kept[2];  // the records spooled or posted: clean, then bad
    std::string logged;
    for (const bool bad : {false, true}) {
      const std::string name = std::string(up ? "up" : "down") +
                               (bad ? ", malformed line" : ", clean");
      sorix::testing::IngestServer server;
      ASSERT_TRUE(server.Start()) << name;
      tempDir dir;
      const std::string spool = dir.path("spool");
      const std::string log = dir.path("sorix.log");
      const std::string trace =
          dir.write("trace.jsonl", sample + (bad ? "{not json\n" : ""));
      const std::string url =
          up ? server.BaseURL() : std::string("http://127.0.0.1:1");
      const result r =
          runSorix({.args = {"--sink=collector", "--collector-url=" + url,
                             "--spool-dir=" + spool, "--log-file=" + log},
                    .env = {"PATH=/usr/bin:/bin", "SORIX_SIM_TRACE=" + trace,
                            "HP_SENSOR_KEY=k"}});
      EXPECT_TRUE(r.status.exited && r.status.code == (bad ? 1 : 0))
          << name << ": " << describe(r.status);
      for (const auto& e : std::filesystem::directory_iterator(spool)) {
        if (e.path().extension() == ".ndjson") {
          kept[bad] += readFile(e.path().string()).value_or("");
        }
      }
      for (const auto& req : server.Requests()) {
        kept[bad] += sorix::testing::Gunzip(req.body);
      }
      logged = readFile(log).value_or("");
    }
    const char* name = up ? "collector up" : "collector down";
    const auto records = std::count(kept[0].begin(), kept[0].end(), '\n');
    ASSERT_GT(records, 0) << name;
    EXPECT_EQ(kept[1], kept[0]) << name << "\n" << logged;
    const std::string said =
        up ? "collector: closing: " + std::to_string(records) + " events posted"
           : "collector: send " + std::to_string(records) + " events failed (";
    EXPECT_NE(logged.find(said), std::string::npos) << name << "\n" << logged;
  }
}

}  // namespace
}  // namespace sorix::e2e
