// What the agent costs per event on Windows, from the event's bytes to its
// JSON line: the events of a generated .etl trace (gen_trace's mix, the
// four events' real binary layouts), each taken as the Windows consumer
// hands it over (an EventView), through the EventDecoder (filter, cached
// template, formatter), decodeETW and the JSON line encoder into a reused
// buffer. The write itself is not in it: the sink's one write per line is
// the floor the whole-process benchmark measures. Target: under 1 µs per
// event over the mix.
//
//   build/bench/sorix_bench --benchmark_filter=EtlEvent
//
// BM_EtlEventToLine/0 is the mix in trace order; /1 to /5 are the events of
// one kind each (the label names it). BM_EtlEventDecoder and
// BM_EtlRecordToLine split the mix's path in its two halves: the consumer's
// thread, and the capture loop's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/cmd/sorix/decode.h"
#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/etw/sim/etl_reader.h"
#include "agent/internal/sink/jsonline/jsonline.h"
#include "bench/etl_path.h"
#include "bench/trace_gen.h"

namespace sorix::bench {
namespace {

constexpr std::uint64_t kEvents = 20000;

Kind KindOfId(std::uint16_t id) {
  switch (id) {
    case 3006:
      return Kind::kDns;
    case 12:
      return Kind::kConnect4;
    case 28:
      return Kind::kConnect6;
    case 1:
      return Kind::kProcess;
    default:
      return Kind::kScript;
  }
}

// The events of a generated .etl trace, kept with their bytes.
struct Trace {
  std::vector<std::uint8_t> log;
  std::vector<etw::EtlEvent> events;  // userData into `data`
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<etw::EventView> views;                // in trace order
  std::vector<std::vector<etw::EventView>> byKind;  // by Kind
  std::string error;
};

const Trace& GeneratedTrace() {
  static const Trace* trace = [] {
    auto* t = new Trace();
    auto w = EtlTraceWriter::Create([t](std::span<const std::uint8_t> b) {
      t->log.insert(t->log.end(), b.begin(), b.end());
      return base::Result<void>();
    });
    TraceGenerator gen(1);
    for (std::uint64_t n = 0; w && n < kEvents; ++n) {
      if (auto added = w->Add(gen.Next(n)); !added) {
        t->error = added.error().message();
        return t;
      }
    }
    if (!w || !w->Finish()) {
      t->error = "the generated trace could not be written";
      return t;
    }
    auto r = etw::EtlReader::Open(std::make_unique<etw::MemorySource>(t->log),
                                  "generated");
    while (r) {
      auto ev = r->Next();
      if (!ev) {
        t->error = ev.error().message();
        return t;
      }
      if (*ev == nullptr) break;
      t->events.push_back(**ev);
      t->data.emplace_back((*ev)->userData.begin(), (*ev)->userData.end());
    }
    t->byKind.resize(kKinds);
    for (std::size_t i = 0; i < t->events.size(); ++i) {
      t->events[i].userData = t->data[i];
      t->events[i].extendedData = {};
      t->views.push_back(etw::ViewOfEtlEvent(t->events[i]));
      t->byKind[static_cast<int>(KindOfId(t->events[i].descriptor.id))]
          .push_back(t->views.back());
    }
    return t;
  }();
  return *trace;
}

const std::vector<etw::EventView>* ViewsOrSkip(benchmark::State& state,
                                               int which) {
  const Trace& t = GeneratedTrace();
  if (!t.error.empty() || t.views.empty()) {
    state.SkipWithError(t.error.empty() ? "no events" : t.error.c_str());
    return nullptr;
  }
  if (which == 0) {
    state.SetLabel("mix");
    return &t.views;
  }
  state.SetLabel(KindName(static_cast<Kind>(which - 1)));
  return &t.byKind[which - 1];
}

void BM_EtlEventToLine(benchmark::State& state) {
  const auto* views = ViewsOrSkip(state, static_cast<int>(state.range(0)));
  if (views == nullptr) return;
  EtlPath path;
  std::string out;
  out.reserve(1 << 17);
  std::size_t i = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    if (!path.Line((*views)[i], out)) {
      state.SkipWithError("an event made no line");
      break;
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    if (++i == views->size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EtlEventToLine)->DenseRange(0, kKinds);

// The consumer's half: EventView to Record.
void BM_EtlEventDecoder(benchmark::State& state) {
  const auto* views = ViewsOrSkip(state, 0);
  if (views == nullptr) return;
  Templates templates;
  etw::EventDecoder decoder(templates, EnabledProviders(), 8);
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<base::Error> err;
    auto rec = decoder.Decode((*views)[i], err);
    benchmark::DoNotOptimize(rec);
    if (++i == views->size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EtlEventDecoder);

// The capture loop's half: Record to line, from the records the consumer
// made of the mix.
void BM_EtlRecordToLine(benchmark::State& state) {
  const auto* views = ViewsOrSkip(state, 0);
  if (views == nullptr) return;
  Templates templates;
  etw::EventDecoder decoder(templates, EnabledProviders(), 8);
  std::vector<etw::Record> records;
  for (const auto& v : *views) {
    std::optional<base::Error> err;
    records.push_back(*decoder.Decode(v, err));
  }
  std::string out;
  out.reserve(1 << 17);
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    auto ev = cmd::decodeETW(records[i], "hp-bench");
    if (!ev || !sink::AppendJSONLine(out, *ev)) {
      state.SkipWithError("a record made no line");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    if (++i == records.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EtlRecordToLine);

}  // namespace
}  // namespace sorix::bench
