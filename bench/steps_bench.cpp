// The capture loop's work for one record, step by step, on one thread, over
// records read from a trace that bench/gen_trace wrote: decoding and
// encoding alone, a bare system call, the two together, decoding and
// encoding with the line's write, the file sink, and the lines alone
// written one write each from one buffer (what bench/write_lines does).
// Together they show what the file sink costs beyond its floor when no
// second thread and no second core take part.
//
//   build/bench/gen_trace --records=200000 --out=/tmp/t200k.jsonl
//   SORIX_BENCH_TRACE=/tmp/t200k.jsonl build/bench/sorix_bench
//       --benchmark_filter=Step   (one command)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/cmd/sorix/decode.h"
#include "agent/internal/etw/sim/trace_sim.h"
#include "agent/internal/sink/jsonline/jsonline.h"
#include "agent/internal/sink/sink.h"

namespace sorix {
namespace {

constexpr std::size_t kMaxRecords = 200000;
constexpr const char* kHost = "hp-bench";

// The records of the trace named by SORIX_BENCH_TRACE that decode to a
// line, read once for every benchmark here.
const std::vector<etw::Record>* TraceRecords() {
  static const std::vector<etw::Record>* records = [] {
    const char* path = std::getenv("SORIX_BENCH_TRACE");
    if (path == nullptr) return static_cast<std::vector<etw::Record>*>(nullptr);
    std::ifstream in(path);
    if (!in) return static_cast<std::vector<etw::Record>*>(nullptr);
    auto* out = new std::vector<etw::Record>();
    std::string line;
    while (out->size() < kMaxRecords && std::getline(in, line)) {
      auto rec = etw::ParseTraceLine(line);
      if (rec && cmd::decodeETW(*rec, kHost)) out->push_back(std::move(*rec));
    }
    return out;
  }();
  return records;
}

const std::vector<etw::Record>* RecordsOrSkip(benchmark::State& state) {
  const auto* records = TraceRecords();
  if (records == nullptr || records->empty()) {
    state.SkipWithError("set SORIX_BENCH_TRACE to a trace from gen_trace");
    return nullptr;
  }
  return records;
}

// An empty file opened for appending, as the file sink opens its file.
class AppendFile {
 public:
  explicit AppendFile(std::string path) : path_(std::move(path)) {
    std::remove(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  ~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
    std::remove(path_.c_str());
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

enum class After { kNothing, kSyscall, kWrite };

void Steps(benchmark::State& state, After after) {
  const auto* records = RecordsOrSkip(state);
  if (records == nullptr) return;
  AppendFile file("/tmp/sorix-steps-bench.ndjson");
  std::string line;
  for (auto _ : state) {
    for (const auto& rec : *records) {
      const std::optional<event::Event> ev = cmd::decodeETW(rec, kHost);
      line.clear();
      (void)sink::AppendJSONLine(line, *ev);
      switch (after) {
        case After::kNothing:
          benchmark::DoNotOptimize(line.data());
          break;
        case After::kSyscall:
          benchmark::DoNotOptimize(::syscall(SYS_getppid));
          break;
        case After::kWrite:
          if (::write(file.fd(), line.data(), line.size()) < 0) {
            state.SkipWithError("write failed");
            return;
          }
          break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(records->size()));
}

void BM_StepDecodeEncode(benchmark::State& state) {
  Steps(state, After::kNothing);
}
BENCHMARK(BM_StepDecodeEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StepDecodeEncodeSyscall(benchmark::State& state) {
  Steps(state, After::kSyscall);
}
BENCHMARK(BM_StepDecodeEncodeSyscall)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StepDecodeEncodeWrite(benchmark::State& state) {
  Steps(state, After::kWrite);
}
BENCHMARK(BM_StepDecodeEncodeWrite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A system call that does nothing, once a record.
void BM_StepSyscall(benchmark::State& state) {
  const auto* records = RecordsOrSkip(state);
  if (records == nullptr) return;
  for (auto _ : state) {
    for (std::size_t i = 0; i < records->size(); ++i) {
      benchmark::DoNotOptimize(::syscall(SYS_getppid));
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(records->size()));
}
BENCHMARK(BM_StepSyscall)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same lines, laid end to end in one buffer, one write each.
void BM_StepWriteOnly(benchmark::State& state) {
  const auto* records = RecordsOrSkip(state);
  if (records == nullptr) return;
  std::string all;
  std::vector<std::size_t> ends;
  for (const auto& rec : *records) {
    (void)sink::AppendJSONLine(all, *cmd::decodeETW(rec, kHost));
    ends.push_back(all.size());
  }
  AppendFile file("/tmp/sorix-steps-bench.ndjson");
  for (auto _ : state) {
    std::size_t start = 0;
    for (const std::size_t end : ends) {
      if (::write(file.fd(), all.data() + start, end - start) < 0) {
        state.SkipWithError("write failed");
        return;
      }
      start = end;
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(records->size()));
}
BENCHMARK(BM_StepWriteOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding, and the file sink's Emit: what the capture loop does for a
// record, without the queue between the threads.
void BM_StepFileSink(benchmark::State& state) {
  const auto* records = RecordsOrSkip(state);
  if (records == nullptr) return;
  const std::string path = "/tmp/sorix-steps-bench-sink.ndjson";
  std::remove(path.c_str());
  auto s = sink::NewFile(path);
  if (!s) {
    state.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : state) {
    for (const auto& rec : *records) {
      if (!(*s)->Emit(*cmd::decodeETW(rec, kHost))) {
        state.SkipWithError("emit failed");
        break;
      }
    }
  }
  (void)(*s)->Close();
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(records->size()));
}
BENCHMARK(BM_StepFileSink)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sorix
