#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/cmd/sorix/startup.h"
#include "agent/internal/sink/collector/collector_test_helper.h"

namespace sorix::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A fresh directory, removed with everything in it.
class tempDir {
 public:
  tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sorix-startup-XXXXXX");
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~tempDir() {
    std::error_code ec;
    // The overload with an error code reports failure without throwing, which matters inside a
    // destructor.
    fs::remove_all(path_, ec);
  }
  // Without content this only builds a path and creates nothing, which is how the tests name
  // missing files and outputs.
  std::string file(std::string_view name, std::optional<std::string> content) {
    const std::string p = (path_ / name).string();
    // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of the
    // statement, before the path is used.
    if (content) std::ofstream(p, std::ios::binary) << *content;
    return p;
  }

 private:
  fs::path path_;
};

// Sets or unsets HP_SENSOR_KEY for the scope.
class keyEnv {
 public:
  explicit keyEnv(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("HP_SENSOR_KEY", value->c_str(), 1);
    } else {
      ::unsetenv("HP_SENSOR_KEY");
    }
  }
  // Leaves the variable unset rather than putting back an earlier value.
  ~keyEnv() { ::unsetenv("HP_SENSOR_KEY"); }
};

TEST(SensorKeyTest, Cases) {
  struct testCase {
    std::string name;
    std::optional<std::string> keyFile;  // content; nullopt: no --key-file
    std::optional<std::string> env;      // nullopt: unset
    std::string want;                    // the key, or the error text
    bool ok;
  };
  const std::string noKey =
      "collector sink needs a sensor key: set --key-file or $HP_SENSOR_KEY";
  // In the PowerShell row the bytes decode to "sk\r\n" and trimming leaves "sk". The rows with
  // both sources show that the file decides, even when it is blank or malformed.
  const std::vector<testCase> cases = {
      {"file with line end", "s3cret\n", std::nullopt, "s3cret", true},
      {"file with blanks around", "  s3 cret \r\n", std::nullopt, "s3 cret",
       true},
      {"file wins over the variable", "from-file", "from-env", "from-file",
       true},
      {"blank file, variable set", " \n\t\r\n", "from-env", "key file is empty",
       false},
      {"empty file", "", std::nullopt, "key file is empty", false},
      {"UTF-16LE file from PowerShell", "\xFF\xFEs\0k\0\r\0\n\0"s, std::nullopt,
       "sk", true},
      {"UTF-8 file with a mark", "\xEF\xBB\xBF s3cret\r\n", std::nullopt,
       "s3cret", true},
      {"blank UTF-16BE file", "\xFE\xFF\0 \0\n"s, "from-env",
       "key file is empty", false},
      {"UTF-16 file cut short", "\xFF\xFEs\0k"s, "from-env",
       "key file is not valid UTF-16", false},
      {"variable trimmed", std::nullopt, "\tfrom-env \n", "from-env", true},
      {"variable blank", std::nullopt, "  ", noKey, false},
      {"variable unset", std::nullopt, std::nullopt, noKey, false},
  };
  for (const testCase& c : cases) {
    tempDir dir;
    // Set or cleared in each case, so a value from the surrounding environment cannot decide the
    // result.
    keyEnv env(c.env);
    // An empty path is how sensorKey is told that there is no key file.
    const std::string path = c.keyFile ? dir.file("key", c.keyFile) : "";
    const base::Result<std::string> got = sensorKey(path);
    ASSERT_EQ(got.has_value(), c.ok)
        << c.name << ": " << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name;
  }
}

// The variable holds a usable key, so this also shows that a missing file is not covered up by it.
TEST(SensorKeyTest, UnreadableFileGivesTheOSError) {
  tempDir dir;
  keyEnv env("from-env");
  const std::string path = dir.file("missing", std::nullopt);
  const base::Result<std::string> got = sensorKey(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "open " + path + ": no such file or directory");
}

TEST(OpenSinkTest, Kinds) {
  struct testCase {
    std::string kind;
    std::string wantError;  // "" for a sink
  };
  // Names match exactly: a different case or a leading blank makes the sink unknown, and the error
  // repeats the name unchanged.
  const std::vector<testCase> cases = {
      {"", ""},
      {"stdout", ""},
      {"file", ""},
      {"STDOUT", "unknown sink: STDOUT"},
      {"Stdout", "unknown sink: Stdout"},
      {" stdout", "unknown sink:  stdout"},
      {"kafka", "unknown sink: kafka"},
      {"collector",
       "collector sink needs a sensor key: set --key-file or $HP_SENSOR_KEY"},
  };
  for (const testCase& c : cases) {
    tempDir dir;
    // With no variable and no key file, the collector case must stop at the key.
    keyEnv env(std::nullopt);
    const std::string out = dir.file("events.ndjson", std::nullopt);
    auto got = openSink(c.kind, out, "", "", "");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.kind << ": " << got.error().message();
      ASSERT_NE(*got, nullptr) << c.kind;
      // Only the file sink may touch the output path, and it creates the file on opening, before
      // any event is written.
      EXPECT_EQ(fs::exists(out), c.kind == "file") << c.kind;
      (void)(*got)->Close();
    } else {
      ASSERT_FALSE(got.has_value()) << c.kind;
      EXPECT_EQ(got.error().message(), c.wantError) << c.kind;
      EXPECT_FALSE(fs::exists(out)) << c.kind;
    }
  }
}

TEST(OpenSinkTest, CollectorGetsKeyURLAndSpoolDir) {
  struct testCase {
    std::string name;
    std::string url;
    bool withSpool;
    std::string wantError;   // "" for a sink
    std::string wantIngest;  // where the sink posts
  };
  const std::vector<testCase> cases = {
      {"no URL", "", true, "collector: URL is required", ""},
      {"URL and spool directory", "http://127.0.0.1:1", true, "",
       "http://127.0.0.1:1/api/v1/ingest"},
      {"URL with a path, without spool", "http://127.0.0.1:2/base/", false, "",
       "http://127.0.0.1:2/base/api/v1/ingest"},
  };
  for (const testCase& c : cases) {
    tempDir dir;
    keyEnv env(" k3y\n");
    const std::string spool = dir.file("spool/nested", std::nullopt);
    auto got = openSink("collector", dir.file("unused", std::nullopt), c.url,
                        "", c.withSpool ? spool : "");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      // The key is the variable's, trimmed; the URL and the spool directory
      // are the ones given.
      const sink::CollectorConfig& cfg =
          sink::CollectorTestHelper::Config(**got);
      EXPECT_EQ(cfg.Key, "k3y") << c.name;
      EXPECT_EQ(cfg.URL, c.url) << c.name;
      EXPECT_EQ(cfg.SpoolDir, c.withSpool ? spool : "") << c.name;
      EXPECT_EQ(sink::CollectorTestHelper::IngestURL(**got), c.wantIngest)
          << c.name;
      (void)(*got)->Close();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError) << c.name;
    }
    // The collector makes the spool directory only when it is built.
    EXPECT_EQ(fs::is_directory(spool), c.wantError.empty() && c.withSpool)
        << c.name;
    EXPECT_FALSE(fs::exists(dir.file("unused", std::nullopt))) << c.name;
  }
}

TEST(OpenSinkTest, FileErrorIsNewFilesError) {
  tempDir dir;
  // The parent directories are missing, so the open fails instead of creating the file.
  const std::string out = dir.file("no/such/dir/events.ndjson", std::nullopt);
  auto got = openSink("file", out, "", "", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "open " + out + ": no such file or directory");
}

}  // namespace
}  // namespace sorix::cmd
