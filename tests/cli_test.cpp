// The command line and start-up of the built binary: help, parse failures,
// the version, the log file, the sink choice, the key and the console run's
// end by signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/child.h"

namespace sorix::e2e {
namespace {

namespace fs = std::filesystem;

std::string machineHost() {
  char buf[HOST_NAME_MAX + 1] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "unknown";
}

std::vector<std::string> baseEnv() { return {"PATH=/usr/bin:/bin"}; }

// The messages of log lines, each checked for the "YYYY/MM/DD HH:MM:SS "
// prefix; a line without it is kept whole behind "NO PREFIX: ".
std::vector<std::string> logMessages(const std::string& log) {
  static const std::regex kLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    std::smatch m;
    out.push_back(std::regex_match(line, m, kLine) ? m[1].str()
                                                   : "NO PREFIX: " + line);
    start = end + 1;
  }
  return out;
}

std::string listing(const std::string& argv0) {
  return "Usage of " + argv0 +
         ":\n"
         "  -collector-url string\n"
         "    \tcollector base URL when --sink=collector, e.g. "
         "https://collector.example.com:8443\n"
         "  -dry-run\n"
         "    \tload/verify the capture backend then exit (CI)\n"
         "  -file string\n"
         "    \toutput path when --sink=file (default \"events.ndjson\")\n"
         "  -host string\n"
         "    \thoneypot host id stamped on every event (default \"" +
         machineHost() +
         "\")\n"
         "  -iface string\n"
         "    \tnetwork interface for pcap-based capture (macOS/Windows); "
         "empty = auto\n"
         "  -key-file string\n"
         "    \tfile holding the sensor API key (preferred over "
         "$HP_SENSOR_KEY so it stays out of ps/argv)\n"
         "  -log-file string\n"
         "    \tappend logs to this file instead of stderr (for "
         "services/daemons, which have no console)\n"
         "  -sink string\n"
         "    \twhere events go: stdout | file | collector (default "
         "\"stdout\")\n"
         "  -spool-dir string\n"
         "    \tdirectory to spool events to when the collector is "
         "unreachable (recommended)\n"
         "  -version\n"
         "    \tprint the Sorix version and exit\n";
}

TEST(CommandLineTest, HelpAndParseFailures) {
  struct testCase {
    std::vector<std::string> args;
    int code;
    std::string message;  // the line before the listing; "" for help
  };
  const std::vector<testCase> cases = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--sink=file", "-help=yes"}, 0, ""},
      {{"--nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"---sink=file"}, 2, "bad flag syntax: ---sink=file\n"},
      {{"--=x"}, 2, "bad flag syntax: --=x\n"},
      {{"--dry-run", "--sink"}, 2, "flag needs an argument: -sink\n"},
      {{"--dry-run=maybe"},
       2,
       "invalid boolean value \"maybe\" for -dry-run: parse error\n"},
  };
  for (const testCase& c : cases) {
    const std::string name = testing::PrintToString(c.args);
    const result r =
        runSorix({.args = c.args, .env = baseEnv(), .argv0 = "./my sorix"});
    EXPECT_TRUE(r.status.exited && r.status.code == c.code)
        << name << ": " << describe(r.status);
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, c.message + listing("./my sorix")) << name;
  }
}

TEST(CommandLineTest, NothingIsCreatedWithoutASuccessfulParse) {
  // The version ends the run before the log file and the sink, and a parse
  // failure before anything.
  struct testCase {
    std::vector<std::string> extra;
    int code;
    std::string out;
  };
  const std::vector<testCase> cases = {
      {{"--version"}, 0, "sorix 1.2.0\n"},
      {{"--version=true", "--dry-run"}, 0, "sorix 1.2.0\n"},
      {{"--bogus"}, 2, ""},
      {{"--help"}, 0, ""},
  };
  for (const testCase& c : cases) {
    const std::string name = testing::PrintToString(c.extra);
    tempDir dir;
    std::vector<std::string> args = {"--log-file=" + dir.path("sorix.log"),
                                     "--sink=file",
                                     "--file=" + dir.path("events.ndjson"),
                                     "--spool-dir=" + dir.path("spool")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const result r = runSorix({.args = args, .env = baseEnv()});
    EXPECT_TRUE(r.status.exited && r.status.code == c.code)
        << name << ": " << describe(r.status) << "\n"
        << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_FALSE(fs::exists(dir.path("sorix.log"))) << name;
    EXPECT_FALSE(fs::exists(dir.path("events.ndjson"))) << name;
    EXPECT_FALSE(fs::exists(dir.path("spool"))) << name;
  }
}

TEST(StartupTest, FatalSetUpErrors) {
  tempDir dir;
  const std::string blankKey = dir.write("blank.key", " \r\n\t\n");
  const std::string missingKey = dir.path("missing.key");
  struct testCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const std::vector<testCase> cases = {
      {"sink kind in capitals",
       {"--sink=STDOUT"},
       {},
       "sink: unknown sink: STDOUT"},
      {"sink kind mixed case",
       {"--sink", "Stdout"},
       {},
       "sink: unknown sink: Stdout"},
      {"blank key file beats the variable",
       {"--sink=collector", "--key-file=" + blankKey},
       {"HP_SENSOR_KEY=from-env"},
       "sink: key file is empty"},
      {"missing key file",
       {"--sink=collector", "--key-file=" + missingKey},
       {"HP_SENSOR_KEY=from-env"},
       "sink: open " + missingKey + ": no such file or directory"},
      {"no key and no URL: the key is missed first",
       {"--sink=collector"},
       {"HP_SENSOR_KEY= \t"},
       "sink: collector sink needs a sensor key: set --key-file or "
       "$HP_SENSOR_KEY"},
      {"key but no URL",
       {"--sink=collector"},
       {"HP_SENSOR_KEY=k"},
       "sink: collector: URL is required"},
      {"file sink in a missing directory",
       {"--sink=file", "--file=" + dir.path("no/such/events.ndjson")},
       {},
       "sink: open " + dir.path("no/such/events.ndjson") +
           ": no such file or directory"},
  };
  for (const testCase& c : cases) {
    std::vector<std::string> env = baseEnv();
    env.insert(env.end(), c.env.begin(), c.env.end());
    const result r = runSorix({.args = c.args, .env = env});
    EXPECT_TRUE(r.status.exited && r.status.code == 1)
        << c.name << ": " << describe(r.status);
    EXPECT_EQ(logMessages(r.err), std::vector<std::string>{c.message})
        << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(StartupTest, LogFileInAMissingDirectory) {
  tempDir dir;
  const std::string log = dir.path("nodir/sorix.log");
  const result r =
      runSorix({.args = {"--log-file", log, "--dry-run"}, .env = baseEnv()});
  EXPECT_TRUE(r.status.exited && r.status.code == 1) << describe(r.status);
  EXPECT_EQ(logMessages(r.err),
            std::vector<std::string>{"log file: open " + log +
                                     ": no such file or directory"});
}

TEST(StartupTest, DryRunBuildsAndClosesTheSink) {
  tempDir dir;
  const std::string events = dir.path("events.ndjson");
  const result r =
      runSorix({.args = {"--dry-run", "--sink=file", "--file", events},
                .env = baseEnv()});
  EXPECT_TRUE(r.status.exited && r.status.code == 0)
      << describe(r.status) << "\n"
      << r.err;
  EXPECT_EQ(readFile(events), std::optional<std::string>(""));
  struct stat st = {};
  ASSERT_EQ(::stat(events.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(logMessages(r.err),
            std::vector<std::string>{"dry-run: 5 ETW providers parsed OK"});
  EXPECT_EQ(r.out, "");
}

TEST(StartupTest, DryRunsThatEndNormally) {
  // "false" is no boolean value but a stray word: what follows is ignored,
  // so the bad sink kind never counts. --iface is accepted and unused.
  const std::vector<std::vector<std::string>> cases = {
      {"--iface=anything", "--dry-run"},
      {"-dry-run", "false", "--sink=STDOUT"},
      {"--dry-run", "--", "--sink=STDOUT"},
      {"--dry-run", "-", "--sink=STDOUT"},
  };
  for (const auto& args : cases) {
    const result r = runSorix({.args = args, .env = baseEnv()});
    EXPECT_TRUE(r.status.exited && r.status.code == 0)
        << testing::PrintToString(args) << ": " << describe(r.status) << "\n"
        << r.err;
  }
}

TEST(StartupTest, LogFileIsAppendedTo) {
  tempDir dir;
  const std::string log = dir.write("sorix.log", "earlier line\n");
  for (int i = 0; i < 2; ++i) {
    const result r =
        runSorix({.args = {"--dry-run", "--log-file=" + log, "--sink="},
                  .env = baseEnv()});
    ASSERT_TRUE(r.status.exited && r.status.code == 0) << describe(r.status);
    EXPECT_EQ(r.err, "") << "the log belongs in the file";
  }
  const std::string content = readFile(log).value_or("");
  EXPECT_EQ(logMessages(content),
            (std::vector<std::string>{"NO PREFIX: earlier line",
                                      "dry-run: 5 ETW providers parsed OK",
                                      "dry-run: 5 ETW providers parsed OK"}));
}

TEST(StartupTest, NewLogFileIsOwnerOnly) {
  tempDir dir;
  const std::string log = dir.path("sorix.log");
  const result r =
      runSorix({.args = {"--dry-run", "--log-file=" + log}, .env = baseEnv()});
  ASSERT_TRUE(r.status.exited && r.status.code == 0) << describe(r.status);
  struct stat st = {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConsoleRunTest, SignalEndsTheCaptureInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    tempDir dir;
    const std::string log = dir.path("sorix.log");
    // No trace: the stand-in delivers nothing until the capture is stopped.
    child c({.args = {"--log-file=" + log, "--host=hp-e2e"}, .env = baseEnv()});
    const bool capturing = eventually([&] {
      return readFile(log).value_or("").find("sorix: capturing") !=
             std::string::npos;
    });
    ASSERT_TRUE(capturing) << strsignal(sig) << ": " << c.err();
    c.signal(sig);
    const exitStatus s = c.wait();
    EXPECT_TRUE(s.exited && s.code == 0)
        << strsignal(sig) << ": " << describe(s);
    const std::vector<std::string> msgs =
        logMessages(readFile(log).value_or(""));
    ASSERT_FALSE(msgs.empty()) << strsignal(sig);
    EXPECT_EQ(msgs.back(), "shutting down") << strsignal(sig);
    EXPECT_EQ(c.out(), "") << strsignal(sig);
    EXPECT_EQ(c.err(), "") << strsignal(sig);
  }
}

// One capture per machine: while an agent runs, a second one on the same
// machine ends at start-up with status 1 and a line naming the session, and
// the first captures on; once it has ended, the next one starts.
TEST(ConsoleRunTest, SecondAgentOnTheMachineRefuses) {
  tempDir dir;
  const std::string machine = "SORIX_SIM_MACHINE=" + dir.path("machine");
  const std::string log = dir.path("first.log");
  child first(
      {.args = {"--log-file=" + log}, .env = {"PATH=/usr/bin:/bin", machine}});
  ASSERT_TRUE(eventually([&] {
    return readFile(log).value_or("").find("sorix: capturing") !=
           std::string::npos;
  })) << first.err();

  const result second =
      runSorix({.args = {}, .env = {"PATH=/usr/bin:/bin", machine}});
  EXPECT_TRUE(second.status.exited && second.status.code == 1)
      << describe(second.status);
  EXPECT_EQ(logMessages(second.err),
            std::vector<std::string>{
                "sorix: ETW session SorixSensor is in use by another sorix "
                "agent on this machine"})
      << second.err;
  // Another machine is not in the way.
  const result elsewhere =
      runSorix({.args = {"--dry-run"}, .env = {"PATH=/usr/bin:/bin"}});
  EXPECT_TRUE(elsewhere.status.exited && elsewhere.status.code == 0);

  ASSERT_TRUE(first.alive()) << "the first agent must capture on";
  first.signal(SIGTERM);
  const exitStatus s = first.wait();
  EXPECT_TRUE(s.exited && s.code == 0) << describe(s);

  // A lock whose holder has ended is free again.
  const std::string third = dir.path("third.log");
  child next({.args = {"--log-file=" + third},
              .env = {"PATH=/usr/bin:/bin", machine}});
  ASSERT_TRUE(eventually([&] {
    return readFile(third).value_or("").find("sorix: capturing") !=
           std::string::npos;
  })) << next.err();
  next.signal(SIGKILL);  // a crash: the system lets go of its lock
  next.wait();
  const std::string fourth = dir.path("fourth.log");
  child last({.args = {"--log-file=" + fourth},
              .env = {"PATH=/usr/bin:/bin", machine}});
  EXPECT_TRUE(eventually([&] {
    return readFile(fourth).value_or("").find("sorix: capturing") !=
           std::string::npos;
  })) << "a crashed agent's lock was not let go: "
      << last.err();
}

TEST(ConsoleRunTest, CaptureErrorIsFatal) {
  tempDir dir;
  const std::string events = dir.path("events.ndjson");
  const result r =
      runSorix({.args = {"--sink=file", "--file=" + events},
                .env = {"PATH=/usr/bin:/bin", "SORIX_SIM_DENY_TRACE=1"}});
  EXPECT_TRUE(r.status.exited && r.status.code == 1) << describe(r.status);
  const std::vector<std::string> msgs = logMessages(r.err);
  ASSERT_FALSE(msgs.empty());
  // The capture's error text is its own business; the start-up's part is
  // the "sorix: " line, last, and no orderly end.
  EXPECT_TRUE(msgs.back().starts_with("sorix: ")) << r.err;
  EXPECT_EQ(r.err.find("shutting down"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(events)) << "the sink was built before the capture";
}

// The sample trace through the whole agent: stdout must hold exactly the
// expected lines (its first four are the reference lines of the record
// format), and the run ends normally at the end of the trace.
TEST(ConsoleRunTest, SampleTraceReplaysByteForByte) {
  const std::string src = SORIX_SOURCE_DIR;
  const result r = runSorix(
      {.args = {"--host", "hp-lab-03"},
       .env = {"PATH=/usr/bin:/bin",
               "SORIX_SIM_TRACE=" + src + "/examples/sample-trace.jsonl"}});
  EXPECT_TRUE(r.status.exited && r.status.code == 0)
      << describe(r.status) << "\n"
      << r.err;
  std::ifstream want(src + "/tests/testdata/sample-trace.hp-lab-03.ndjson",
                     std::ios::binary);
  ASSERT_TRUE(want) << "missing expected output";
  const std::string expected((std::istreambuf_iterator<char>(want)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(r.out, expected);
  const auto msgs = logMessages(r.err);
  ASSERT_EQ(msgs.size(), 2u) << r.err;
  EXPECT_EQ(msgs[0],
            "sorix: capturing exec+dns+connect+powershell (ETW) on "
            "\"hp-lab-03\" (sink=stdout)");
  EXPECT_EQ(msgs[1], "shutting down");
}

}  // namespace
}  // namespace sorix::e2e
