// Formatter throughput for the events the agent reads, from their byte
// fixtures: one Format call per iteration, reported as time per event.
#include <benchmark/benchmark.h>

#include "agent/internal/etw/format.h"
#include "agent/internal/etw/format_fixtures.h"

namespace sorix::etw {
namespace {

void BM_Format(benchmark::State& state, fixtures::EventFixture fx) {
  const Formatter f(std::move(fx.schema));
  for (auto _ : state) {
    Formatted r = f.Format(fx.data, 8);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Format, KernelProcess1v0, fixtures::ProcessStart(0));
BENCHMARK_CAPTURE(BM_Format, KernelProcess1v3, fixtures::ProcessStart(3));
BENCHMARK_CAPTURE(BM_Format, KernelNetwork12, fixtures::TcpConnect(false));
BENCHMARK_CAPTURE(BM_Format, KernelNetwork28, fixtures::TcpConnect(true));
BENCHMARK_CAPTURE(BM_Format, DnsClient3006, fixtures::DnsQuery());
BENCHMARK_CAPTURE(BM_Format, PowerShell4104,
                  fixtures::ScriptBlock(fixtures::kPowerShell, true));

}  // namespace
}  // namespace sorix::etw

BENCHMARK_MAIN();
