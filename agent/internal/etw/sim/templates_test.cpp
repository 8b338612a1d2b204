#include "agent/internal/etw/sim/templates.h"

#include <initializer_list>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/internal/etw/event_decoder.h"
#include "agent/internal/etw/format_fixtures.h"
#include "agent/internal/etw/tdh_layout.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

using namespace known_provider;

// The events the agent decodes, each with exactly one template.
TEST(BuiltInTemplates, CoverTheAgentsEvents) {
  std::set<std::tuple<std::string, int, int>> got;
  for (const BuiltInTemplate& t : BuiltInTemplates()) {
    EXPECT_TRUE(got.emplace(GuidText(t.provider), t.id, t.version).second)
        << GuidText(t.provider) << " " << t.id << " v" << int{t.version}
        << " twice";
    EXPECT_EQ(t.schema.topLevelCount, t.schema.properties.size());
    EXPECT_FALSE(t.schema.userData);
  }
  const std::string process = GuidText(kKernelProcessGuid);
  const std::string network = GuidText(kKernelNetworkGuid);
  const std::set<std::tuple<std::string, int, int>> want = {
      {process, 1, 0},
      {process, 1, 1},
      {process, 1, 2},
      {process, 1, 3},
      {GuidText(kDnsClientGuid), 3006, 0},
      {network, 12, 0},
      {network, 28, 0},
      {GuidText(kPowerShellGuid), 4104, 1},
      {GuidText(kPowerShellCoreGuid), 4104, 1},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(FindBuiltInTemplate(kKernelProcessGuid, 1, 4), nullptr);
  EXPECT_EQ(FindBuiltInTemplate(kKernelProcessGuid, 2, 0), nullptr);
  EXPECT_EQ(FindBuiltInTemplate(kDnsClientGuid, 1, 0), nullptr);
}

// Each template, as the decoder gets it (a TRACE_EVENT_INFO block) and with
// the fixes the agent gives it, formats the events built field by field
// from the manifests' layouts, also with
// bytes after what it names, as newer builds and pointer-sized fields add.
TEST(BuiltInTemplates, FormatTheManifestsEvents) {
  struct Case {
    fixtures::EventFixture ev;
    Guid provider;
    std::uint16_t id;
    std::uint8_t version;
  };
  std::vector<Case> cases;
  for (int v = 0; v <= 3; ++v) {
    cases.push_back({fixtures::ProcessStart(v), kKernelProcessGuid, 1,
                     static_cast<std::uint8_t>(v)});
  }
  cases.push_back({fixtures::DnsQuery(), kDnsClientGuid, 3006, 0});
  cases.push_back({fixtures::TcpConnect(false), kKernelNetworkGuid, 12, 0});
  cases.push_back({fixtures::TcpConnect(true), kKernelNetworkGuid, 28, 0});
  cases.push_back({fixtures::ScriptBlock(fixtures::kPowerShell, true),
                   kPowerShellGuid, 4104, 1});
  cases.push_back({fixtures::ScriptBlock(fixtures::kPowerShellCore, true),
                   kPowerShellCoreGuid, 4104, 1});

  BuiltInSchemaSource source;
  for (const Case& c : cases) {
    EventView view;
    view.provider = c.provider;
    view.id = c.id;
    view.version = c.version;
    auto block = source.Lookup(view);
    ASSERT_TRUE(block) << c.ev.name;
    auto schema = ParseTraceEventInfo(block->bytes());
    ASSERT_TRUE(schema) << c.ev.name << ": " << schema.error().message();
    ApplyOutTypeFixes(fixtures::AgentFixes(c.provider), *schema);
    const Formatter f(std::move(*schema));
    for (const std::size_t extra : {0, 4, 8}) {
      std::vector<std::uint8_t> data = c.ev.data;
      data.insert(data.end(), extra, 0xA5);
      const Formatted got = f.Format(data, 8);
      EXPECT_FALSE(got.error)
          << c.ev.name << " +" << extra << ": " << got.error->message();
      EXPECT_EQ(got.properties, c.ev.want) << c.ev.name << " +" << extra;
      EXPECT_FALSE(got.userData) << c.ev.name;
    }
  }
}

// An event without a built-in template becomes a record of its provider,
// ID, process and time, with no properties and no error.
TEST(BuiltInSchemaSource, EventWithoutTemplate) {
  BuiltInSchemaSource source;
  Provider p;
  p.name = kKernelProcess;
  p.guid = kKernelProcessGuid;
  EventDecoder decoder(source, std::vector<Provider>{p}, 8);
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const std::uint8_t version :
       std::initializer_list<std::uint8_t>{0, 1, 4}) {
    EventView view;
    view.provider = kKernelProcessGuid;
    view.id = version == 4 ? 1 : 8;  // a newer start; a disk I/O event
    view.version = version;
    view.pid = 3324;
    view.timestamp = fixtures::kCreateTime;
    view.userData = data;
    std::optional<base::Error> err;
    const auto r = decoder.Decode(view, err);
    ASSERT_TRUE(r) << "version " << int{version};
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(r->provider, kKernelProcess);
    EXPECT_EQ(r->id, view.id);
    EXPECT_EQ(r->pid, 3324u);
    EXPECT_EQ(r->created, base::FromFiletime(fixtures::kCreateTime));
    EXPECT_TRUE(!r->eventData || r->eventData->empty());
    EXPECT_FALSE(r->userData);
  }
}

}  // namespace
}  // namespace sorix::etw
