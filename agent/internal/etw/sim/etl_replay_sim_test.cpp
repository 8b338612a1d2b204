// The stand-in facility replaying recorded trace logs (.etl) named as its
// trace file: told from JSON-lines traces by their content, filtered by the
// session, and a log that cannot be read ends the trace with its error.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/etw/sim/etl_fixtures.h"
#include "agent/internal/etw/sim/facility_sim.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

using etl_fixtures::TempDir;
using etl_fixtures::TestData;
using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string_view> kAgentSpecs = {
    "Microsoft-Windows-Kernel-Process:0xff:1:0x10",
    "Microsoft-Windows-DNS-Client:0xff:3006:0xffffffffffffffff",
    "Microsoft-Windows-Kernel-Network:0xff:12,28:0x30",
    "Microsoft-Windows-PowerShell:0xff:4104:0xffffffffffffffff",
    "PowerShellCore:0xff:4104:0xffffffffffffffff",
};

// A consumer of a session with `specs` enabled, replaying `path` to its end.
struct Replay {
  std::vector<Record> records;
  std::optional<base::Error> lastError;
};

Replay ReplayThrough(const std::string& path,
                     const std::vector<std::string_view>& specs = kAgentSpecs) {
  SimFacility f;
  f.DeliverTraceFile(path);
  auto s = f.NewSession("SorixSensor");
  for (const auto spec : specs) {
    auto p = f.ParseProvider(spec);
    EXPECT_TRUE(p) << spec;
    if (p) {
      EXPECT_TRUE(s->Enable(*p)) << spec;
    }
  }
  auto c = f.NewConsumer();
  c->Attach(*s);
  EXPECT_TRUE(c->Start());
  Replay out;
  while (auto r = c->Records().pop()) out.records.push_back(std::move(*r));
  out.lastError = c->LastError();
  c->Stop();
  return out;
}

std::vector<std::string> ProcessIds(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const Record& r : rs) {
    const Value* v =
        r.eventData ? PropertyValue(*r.eventData, "ProcessID") : nullptr;
    const auto* s = v != nullptr ? std::get_if<std::string>(v) : nullptr;
    out.push_back(s != nullptr ? *s : "(none)");
  }
  return out;
}

// Whatever the file's name, its content decides how it is read.
TEST(SimTraceLog, ToldByContent) {
  TempDir dir;
  const Bytes process = etl_fixtures::ReadAll(TestData("Process.etl"));
  const std::string line =
      R"({"provider":"Microsoft-Windows-Kernel-Process","id":1,"pid":9,)"
      R"("event_data":{"ProcessID":"77"}})"
      "\n";
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a trace log", TestData("Process.etl"), {"5864", "2880", "700", "6644"}},
      {"a trace log named as JSON lines",
       dir.Write("trace.jsonl", process),
       {"5864", "2880", "700", "6644"}},
      {"JSON lines named as a trace log",
       dir.Write("trace.etl", Bytes(line.begin(), line.end())),
       {"77"}},
  };
  for (const Case& c : cases) {
    const Replay r = ReplayThrough(c.path);
    EXPECT_FALSE(r.lastError) << c.name << ": " << r.lastError->message();
    EXPECT_EQ(ProcessIds(r.records), c.want) << c.name;
    for (const Record& rec : r.records) {
      EXPECT_EQ(rec.provider, "Microsoft-Windows-Kernel-Process") << c.name;
    }
  }
}

// The machine's provider table names the events; a provider the session
// did not enable gives nothing.
TEST(SimTraceLog, TheSessionDecides) {
  const Replay none =
      ReplayThrough(TestData("Process.etl"),
                    {"Microsoft-Windows-DNS-Client:0xff:3006:0xffff"});
  EXPECT_TRUE(none.records.empty());
  EXPECT_FALSE(none.lastError);
  for (const char* log : {"KernelNetwork.etl", "powershell.etl"}) {
    const Replay r = ReplayThrough(TestData(log));
    EXPECT_TRUE(r.records.empty()) << log;
    EXPECT_FALSE(r.lastError) << log << ": " << r.lastError->message();
  }
}

// A log that cannot be read to its end: what came before is delivered, and
// the reason, naming the file, is the consumer's last error, as an
// unreadable JSON-lines trace's is.
TEST(SimTraceLog, BadLogEndsTheTraceWithItsError) {
  TempDir dir;
  const Bytes process = etl_fixtures::ReadAll(TestData("Process.etl"));
  const std::string path =
      dir.Write("cut.etl", Bytes(process.begin(), process.end() - 1));
  const Replay r = ReplayThrough(path);
  EXPECT_EQ(ProcessIds(r.records),
            (std::vector<std::string>{"5864", "2880", "700", "6644"}));
  ASSERT_TRUE(r.lastError);
  EXPECT_EQ(r.lastError->message(),
            "etl " + path +
                ": the file is cut: it ends inside buffer 182 (at byte "
                "1482752), after 8191 of its 8192 bytes");
}

}  // namespace
}  // namespace sorix::etw
