// Recorded trace logs (.etl) replayed through the built binary: the stand-in
// takes them from SORIX_SIM_TRACE like a JSON-lines trace and the agent
// writes what its session would have captured on the recording machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/child.h"

namespace sorix::e2e {
namespace {

namespace fs = std::filesystem;

std::string testLog(const std::string& name) {
  return std::string(SORIX_SOURCE_DIR) + "/agent/internal/etw/sim/testdata/" +
         name;
}

// Runs the agent on the log at `path`. The agent leaves out starts of its
// own process ID, so a run whose ID is that of a start in the log is run
// again.
result replay(const std::string& path) {
  static constexpr pid_t kLoggedStarts[] = {5864, 2880, 700, 6644};
  while (true) {
    child c({.args = {"--host", "hp-lab-03"},
             .env = {"PATH=/usr/bin:/bin", "SORIX_SIM_TRACE=" + path}});
    const exitStatus s = c.wait();
    if (std::find(std::begin(kLoggedStarts), std::end(kLoggedStarts),
                  c.pid()) == std::end(kLoggedStarts)) {
      return {s, c.out(), c.err()};
    }
  }
}

// The four process starts of Process.etl, byte for byte. Times: the log
// header's StartTime 2010-10-29T19:07:49.6596362Z at QPC 178,048,845,225
// and 2,109,960 ticks a second; the starts' QPC values 178,072,199,305,
// 178,253,836,517, 178,264,807,674 and 178,265,822,490 lie 11.0684941 s,
// 97.1541128 s, 102.3538119 s and 102.8347764 s after it (100 ns units,
// rounded down). Two images lie under \Windows\ and so become C: paths;
// the last start is in session 0 and has no session label.
TEST(EtlReplayTest, ProcessStartsByteForByte) {
  const result r = replay(testLog("Process.etl"));
  EXPECT_TRUE(r.status.exited && r.status.code == 0)
      << describe(r.status) << "\n"
      << r.err;
  const std::string want =
      R"({"kind":"process.exec","time":"2010-10-29T19:08:00.7281303Z",)"
      R"("host":"hp-lab-03","boot_ns":0,"session_id":"hp-lab-03:1",)"
      R"("process":{"pid":5864,"ppid":3324,"uid":0,"comm":"devenv.exe",)"
      R"("sid":1},"exec":{"filename":"\\Device\\HarddiskVolume2\\Program )"
      R"(Files (x86)\\Microsoft Visual Studio 10.0\\Common7\\IDE\\)"
      R"(devenv.exe","args":["\\Device\\HarddiskVolume2\\Program Files )"
      R"((x86)\\Microsoft Visual Studio 10.0\\Common7\\IDE\\devenv.exe"]}})"
      "\n"
      R"({"kind":"process.exec","time":"2010-10-29T19:09:26.813749Z",)"
      R"("host":"hp-lab-03","boot_ns":0,"session_id":"hp-lab-03:1",)"
      R"("process":{"pid":2880,"ppid":3324,"uid":0,"comm":"OUTLOOK.EXE",)"
      R"("sid":1},"exec":{"filename":"\\Device\\HarddiskVolume2\\Program )"
      R"(Files (x86)\\Microsoft Office\\Office14\\OUTLOOK.EXE","args":[)"
      R"("\\Device\\HarddiskVolume2\\Program Files (x86)\\Microsoft )"
      R"(Office\\Office14\\OUTLOOK.EXE"]}})"
      "\n"
      R"({"kind":"process.exec","time":"2010-10-29T19:09:32.0134481Z",)"
      R"("host":"hp-lab-03","boot_ns":0,"session_id":"hp-lab-03:1",)"
      R"("process":{"pid":700,"ppid":4240,"uid":0,)"
      R"("comm":"SearchProtocolHost.exe","sid":1},"exec":{"filename":)"
      R"("C:\\Windows\\SysWOW64\\SearchProtocolHost.exe","args":[)"
      R"("C:\\Windows\\SysWOW64\\SearchProtocolHost.exe"]}})"
      "\n"
      R"({"kind":"process.exec","time":"2010-10-29T19:09:32.4944126Z",)"
      R"("host":"hp-lab-03","boot_ns":0,"process":{"pid":6644,"ppid":4240,)"
      R"("uid":0,"comm":"SearchFilterHost.exe"},"exec":{"filename":)"
      R"("C:\\Windows\\System32\\SearchFilterHost.exe","args":[)"
      R"("C:\\Windows\\System32\\SearchFilterHost.exe"]}})"
      "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_NE(r.err.find("shutting down"), std::string::npos) << r.err;
}

// Logs with nothing the agent records are read to their end and give no
// line; the run ends normally, with no error from the consumer.
TEST(EtlReplayTest, LogsWithNothingToRecord) {
  for (const char* name : {"KernelNetwork.etl", "powershell.etl"}) {
    const result r = replay(testLog(name));
    EXPECT_TRUE(r.status.exited && r.status.code == 0)
        << name << ": " << describe(r.status) << "\n"
        << r.err;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_NE(r.err.find("shutting down"), std::string::npos)
        << name << ": " << r.err;
  }
}

// A log cut short: the starts before the cut are written, then the run
// ends with the reader's error, naming the file, as a bad JSON trace does.
TEST(EtlReplayTest, CutLogEndsWithItsError) {
  std::ifstream in(testLog("Process.etl"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 1490944u);
  bytes.resize(bytes.size() - 1);
  const fs::path path = fs::temp_directory_path() /
                        ("sorix-cut-" + std::to_string(::getpid()) + ".etl");
  std::ofstream(path, std::ios::binary) << bytes;
  const result r = replay(path.string());
  fs::remove(path);
  EXPECT_TRUE(r.status.exited && r.status.code == 1)
      << describe(r.status) << "\n"
      << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
  EXPECT_NE(r.err.find("sorix: etl " + path.string() +
                       ": the file is cut: it ends inside buffer 182 (at "
                       "byte 1482752), after 8191 of its 8192 bytes\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("shutting down"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace sorix::e2e
