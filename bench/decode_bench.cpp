// The capture thread's per-event work for the commonest event: decode a
// Kernel-Process process start and encode its JSON line into a reused buffer.
// Target: under 1 microsecond per record.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/cmd/sorix/decode.h"
#include "agent/internal/base/time.h"
#include "agent/internal/etw/record.h"
#include "agent/internal/sink/jsonline/jsonline.h"

namespace sorix {
namespace {

// Kernel-Process event 1 (version 2) with its usual properties, rendered as
// the facility renders them.
etw::Record processStartRecord() {
  etw::Record r;
  r.provider = "Microsoft-Windows-Kernel-Process";
  r.id = 1;
  r.pid = 5112;
  r.created = base::FromFiletime(133864180140113208);  // 2025-03-14T09:26:54Z
  r.eventData.emplace();
  auto& m = *r.eventData;
  m.emplace("ProcessID", std::string("6284"));
  m.emplace("CreateTime", std::string("2025-03-14T09:26:54.0113208Z"));
  m.emplace("ParentProcessID", std::string("5112"));
  m.emplace("SessionID", std::string("1"));
  m.emplace("Flags", std::string("0"));
  m.emplace("ImageName",
            std::string("\\Device\\HarddiskVolume3\\Windows\\System32\\"
                        "WindowsPowerShell\\v1.0\\powershell.exe"));
  m.emplace("ImageChecksum", std::string("0x6F1C2"));
  m.emplace("TimeDateStamp", std::string("1573563436"));
  m.emplace("PackageFullName", std::string());
  m.emplace("PackageRelativeAppId", std::string());
  return r;
}

// What start-up gives a typical Windows host.
void initProcessWide() {
  cmd::initDosDevices({{"\\Device\\HarddiskVolume3", "C:"},
                       {"\\Device\\HarddiskVolume4", "D:"},
                       {"\\Device\\CdRom0", "E:"}});
}

void BM_DecodeEncodeProcessStart(benchmark::State& state) {
  initProcessWide();
  const etw::Record rec = processStartRecord();
  const std::string host = "hp-web-01";
  std::string out;
  out.reserve(1024);
  for (auto _ : state) {
    out.clear();
    auto ev = cmd::decodeETW(rec, host);
    if (!ev) {
      state.SkipWithError("decodeETW gave no event");
      break;
    }
    if (auto r = sink::AppendJSONLine(out, *ev); !r) {
      state.SkipWithError("AppendJSONLine failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(out.size()) + " bytes a line");
}
BENCHMARK(BM_DecodeEncodeProcessStart);

// The decoder's share of the above.
void BM_DecodeProcessStart(benchmark::State& state) {
  initProcessWide();
  const etw::Record rec = processStartRecord();
  const std::string host = "hp-web-01";
  for (auto _ : state) {
    auto ev = cmd::decodeETW(rec, host);
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeProcessStart);

}  // namespace
}  // namespace sorix
