#include "agent/internal/svc/dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorix::svc {
namespace {

TEST(StoppedStatusTest, ExitCodeRule) {
  struct testCase {
    std::string name;
    HandlerResult result;
    std::uint32_t win32, specific;
  };
  const std::vector<testCase> cases = {
      {"stop request", {false, 0}, 0, 0},
      {"flag without code", {true, 0}, 0, 0},
      {"capture ended by itself", {true, 1}, 1066, 1},
      {"service-specific code 42", {true, 42}, 1066, 42},
      {"win32 code", {false, 5}, 5, 0},
  };
  for (const testCase& c : cases) {
    const Status s = StoppedStatus(c.result);
    Status want;
    want.currentState = kStopped;
    want.win32ExitCode = c.win32;
    want.serviceSpecificExitCode = c.specific;
    EXPECT_EQ(s, want) << c.name;
    EXPECT_EQ(s.serviceType, 0x10u) << c.name;
  }
}

TEST(StartedByServiceManagerTest, Rule) {
  const std::vector<ProcessEntry> procs = {
      {4, 0, "System"},
      {640, 0, "services.exe"},
      {700, 0, "SERVICES.EXE"},
      {800, 1, "services.exe"},
      {900, 0, "svchost.exe"},
      {1000, 2, "explorer.exe"},
      {1100, 0, "services.exe.bak"},
  };
  struct testCase {
    std::string name;
    std::uint32_t parent;
    bool want;
  };
  const std::vector<testCase> cases = {
      {"services.exe in session 0", 640, true},
      {"name in capitals", 700, true},
      {"services.exe in session 1", 800, false},
      {"other session-0 parent", 900, false},
      {"console parent", 1000, false},
      {"longer name", 1100, false},
      {"parent not in the list", 12345, false},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(StartedByServiceManager(c.parent, procs), c.want) << c.name;
  }
  EXPECT_FALSE(StartedByServiceManager(640, {})) << "empty list";
}

}  // namespace
}  // namespace sorix::svc
