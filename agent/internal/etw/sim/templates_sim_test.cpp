// The built-in templates against the stand-in's machine (facility_sim.h),
// which the Windows build does not have.
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/etw/sim/facility_sim.h"
#include "agent/internal/etw/sim/templates.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

using namespace known_provider;

// The stand-in's machine registers the providers under the names and GUIDs
// the templates are keyed by.
TEST(BuiltInTemplates, ProvidersAreTheMachines) {
  const std::vector<std::pair<std::string, Guid>> want = {
      {kKernelProcess, kKernelProcessGuid},   {kDnsClient, kDnsClientGuid},
      {kKernelNetwork, kKernelNetworkGuid},   {kPowerShell, kPowerShellGuid},
      {kPowerShellCore, kPowerShellCoreGuid},
  };
  EXPECT_EQ(DefaultSimProviders(), want);
  for (const BuiltInTemplate& t : BuiltInTemplates()) {
    bool named = false;
    for (const auto& [name, guid] : want) {
      if (guid == t.provider) named = t.schema.provider == name;
    }
    EXPECT_TRUE(named) << t.schema.provider;
  }
}

}  // namespace
}  // namespace sorix::etw
