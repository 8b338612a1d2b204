// The whole per-event path of a process start, from the bytes ETW hands
// over to the JSON line: the consumer's decoder (filter, template cache,
// formatter) on the processing thread, then decodeETW and the encoder on
// the capture thread. Target: under 2 microseconds per event. The parts are
// measured on their own too, to show which one dominates.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/cmd/sorix/decode.h"
#include "agent/internal/etw/event_decoder.h"
#include "agent/internal/etw/format_fixtures.h"
#include "agent/internal/etw/tdh_layout_fixtures.h"
#include "agent/internal/sink/jsonline/jsonline.h"

namespace sorix {
namespace {

const etw::Guid kProcessGuid{0x22fb2cd6,
                             0x0e7b,
                             0x422b,
                             {0xa0, 0xc7, 0x2f, 0xad, 0x1f, 0xd0, 0xe7, 0x16}};

// The template TDH would give, from the fixture's schema.
class FixtureSource : public etw::SchemaSource {
 public:
  explicit FixtureSource(const etw::EventSchema& s)
      : block_(etw::TraceEventInfoBlock(s)) {}
  base::Result<etw::AlignedBlock> Lookup(const etw::EventView&) override {
    return etw::fixtures::ToBlock(block_);
  }
  std::unique_ptr<etw::Fallback> NewFallback(
      const etw::AlignedBlock&) override {
    return nullptr;
  }

 private:
  std::vector<std::uint8_t> block_;
};

struct ProcessStart {
  etw::fixtures::EventFixture fx = etw::fixtures::ProcessStart(3);
  FixtureSource source{fx.schema};
  etw::EventDecoder decoder{
      source,
      std::vector<etw::Provider>{{"Microsoft-Windows-Kernel-Process",
                                  kProcessGuid,
                                  255,
                                  {1},
                                  0x10,
                                  0,
                                  {}}},
      8};
  etw::EventView view;

  ProcessStart() {
    cmd::initDosDevices({{"\\Device\\HarddiskVolume3", "C:"}});
    view.provider = kProcessGuid;
    view.id = 1;
    view.version = 3;
    view.headerFlags = etw::header_flag::k64BitHeader;
    view.pid = 1044;
    view.timestamp = static_cast<std::int64_t>(etw::fixtures::kCreateTime);
    view.userData = fx.data;
  }
};

void BM_BytesToJSONLineProcessStart(benchmark::State& state) {
  ProcessStart p;
  const std::string host = "hp-web-01";
  std::string out;
  out.reserve(1024);
  for (auto _ : state) {
    out.clear();
    std::optional<base::Error> err;
    auto rec = p.decoder.Decode(p.view, err);
    auto ev = cmd::decodeETW(*rec, host);
    if (!ev || !sink::AppendJSONLine(out, *ev)) {
      state.SkipWithError("no JSON line");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BytesToJSONLineProcessStart);

// The consumer's part: filter, cached template, formatter, Record.
void BM_EventDecoderProcessStart(benchmark::State& state) {
  ProcessStart p;
  for (auto _ : state) {
    std::optional<base::Error> err;
    auto rec = p.decoder.Decode(p.view, err);
    benchmark::DoNotOptimize(rec);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventDecoderProcessStart);

// The capture thread's part, from a Record the consumer made.
void BM_DecodeETWAndEncodeProcessStart(benchmark::State& state) {
  ProcessStart p;
  std::optional<base::Error> err;
  const etw::Record rec = *p.decoder.Decode(p.view, err);
  const std::string host = "hp-web-01";
  std::string out;
  out.reserve(1024);
  for (auto _ : state) {
    out.clear();
    auto ev = cmd::decodeETW(rec, host);
    if (!ev || !sink::AppendJSONLine(out, *ev)) {
      state.SkipWithError("no JSON line");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeETWAndEncodeProcessStart);

}  // namespace
}  // namespace sorix
