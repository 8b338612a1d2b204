// Records per second through the whole capture loop: the stand-in facility
// queues ETW records, run decodes each one and hands it to a sink. Beside it,
// the floor a sink that flushes every record cannot beat: the same lines
// written with one write each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/cmd/sorix/capture.h"
#include "agent/cmd/sorix/decode.h"
#include "agent/internal/base/log.h"
#include "agent/internal/etw/sim/facility_sim.h"
#include "agent/internal/sink/jsonline/jsonline.h"
#include "agent/internal/sink/sink.h"

namespace sorix {
namespace {

// Records in one iteration; the items-per-second figures are computed from it too.
constexpr int kRecords = 20000;

// The usual mix: 40% DNS, 30% connects, 20% process starts, 10% scripts.
std::vector<etw::Record> MixedRecords() {
  std::vector<etw::Record> out;
  out.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    etw::Record r;
    r.pid = 1000 + static_cast<std::uint32_t>(i % 97);
    // FILETIME counts 100 ns steps, so records lie 123.7 µs apart and the whole set spans about
    // 2.5 seconds.
    r.created = base::FromFiletime(133864180140113208ULL + i * 1237ULL);
    auto& m = r.eventData.emplace();
    // The last digit of i picks the kind, so the kinds are interleaved and the shares are exact:
    // 8000, 6000, 4000 and 2000 of the 20000 records.
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        r.provider = "Microsoft-Windows-DNS-Client";
        r.id = 3006;
        m.emplace("QueryName", "host" + std::to_string(i) + ".corp.example");
        m.emplace("QueryType", std::string("1"));
        break;
      case 4:
      case 5:
      case 6:
        r.provider = "Microsoft-Windows-Kernel-Network";
        // The parity of i sets the ID and the address family together: digits 4 and 6 give 28 with
        // an IPv6 address, digit 5 gives 12 with an IPv4 one.
        r.id = i % 2 ? 12 : 28;
        m.emplace("PID", std::to_string(r.pid));
        m.emplace("daddr",
                  std::string(i % 2 ? "198.51.100.23" : "2001:db8::1"));
        m.emplace("dport", std::string("443"));
        break;
      case 7:
      case 8:
        r.provider = "Microsoft-Windows-Kernel-Process";
        r.id = 1;
        m.emplace("ProcessID", std::to_string(5000 + i));
        m.emplace("ParentProcessID", std::to_string(r.pid));
        m.emplace("SessionID", std::string("1"));
        m.emplace("ImageName",
                  std::string("\\Device\\HarddiskVolume3\\Windows\\System32\\"
                              "cmd.exe"));
        break;
      default:
        r.provider = "Microsoft-Windows-PowerShell";
        r.id = 4104;
        // Holds quotes and a line break, which JSON has to escape, so that the lines written are
        // not all plain text.
        m.emplace("ScriptBlockText",
                  std::string("Get-ChildItem -Path C:\\Users | Where-Object "
                              "{ $_.Length -gt 1kb } # \"a<b & c>d\"\r\n"));
        break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps the cost of printing log lines out of the measurement.
class DiscardLog : public base::LogOutput {
 public:
  void Write(std::string_view) override {}
};

class DiscardSink : public sink::Sink {
 public:
  base::Result<void> Emit(const event::Event& ev) override {
    // Makes the compiler treat the event as used, so that the work of building it cannot be
    // dropped.
    benchmark::DoNotOptimize(ev);
    return {};
  }
  base::Result<void> Close() override { return {}; }
};

// Times cmd::run over the same records in each iteration, with one sink for all of them. The
// default logger is process-wide, so its output is swapped for the loop and put back afterwards; a
// failed run leaves by break, not return, so that this still happens.
void RunCapture(benchmark::State& state, sink::Sink& s) {
  const auto records = MixedRecords();
  auto previous =
      base::DefaultLogger().SetOutput(std::make_shared<DiscardLog>());
  cmd::runOpts opts;
  opts.host = "hp-bench";
  for (auto _ : state) {
    // Filling the facility is kept off the clock. Each iteration gets a new one, loaded with the
    // full set of records.
    state.PauseTiming();
    etw::SimFacility sim;
    sim.DeliverRecords(records);
    std::stop_source stop;
    state.ResumeTiming();
    // Nothing here requests a stop, so the benchmark relies on run returning by itself.
    if (!cmd::run(stop.get_token(), opts, s, sim)) {
      state.SkipWithError("run failed");
      break;
    }
  }
  base::DefaultLogger().SetOutput(previous);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_CaptureToDiscard(benchmark::State& state) {
  DiscardSink s;
  RunCapture(state, s);
}
// Rates come from wall-clock time rather than CPU time, so waiting counts as well.
BENCHMARK(BM_CaptureToDiscard)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureToFile(benchmark::State& state) {
  const std::string path = "/tmp/sorix-capture-bench.ndjson";
  // A file left by an interrupted run would otherwise still be there when the sink opens this
  // path.
  std::remove(path.c_str());
  auto s = sink::NewFile(path);
  if (!s) {
    state.SkipWithError("cannot open the file");
    return;
  }
  RunCapture(state, **s);
  (void)(*s)->Close();
  std::remove(path.c_str());
}
BENCHMARK(BM_CaptureToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the lines the file sink writes, one write request each.
void BM_FloorOneWritePerLine(benchmark::State& state) {
  // Decoding and formatting are done before the timed loop, which leaves only the writes to
  // measure. Records that do not decode give no line.
  std::vector<std::string> lines;
  for (const auto& r : MixedRecords()) {
    if (auto ev = cmd::decodeETW(r, "hp-bench")) {
      std::string line;
      (void)sink::AppendJSONLine(line, *ev);
      lines.push_back(std::move(line));
    }
  }
  const std::string path = "/tmp/sorix-floor-bench.ndjson";
  // Truncated once, here; the iterations then append, so the file grows until the benchmark ends.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
  for (auto _ : state) {
    for (const auto& l : lines) {
      // Also catches a failed open: fd is then -1 and the first write fails.
      if (::write(fd, l.data(), l.size()) < 0) state.SkipWithError("write");
    }
  }
  ::close(fd);
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FloorOneWritePerLine)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace sorix
