// Writes a generated trace (bench/trace_gen.h) for the whole-process
// benchmarks: the stand-in facility's JSON trace, one object a line, or the
// same events as a binary ETW trace log (.etl), which the binary replays
// from SORIX_SIM_TRACE alike.
//
//   gen_trace [--records=N] [--seed=S] [--out=PATH] [--format=json|etl]
//
// N defaults to 1000000, S to 1, PATH to standard output. The format is
// json unless --format says otherwise or PATH ends in ".etl". The same N and
// S give the same bytes on every machine, and the two formats of the same N
// and S hold the same events: the agent writes the same lines for both.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "bench/trace_gen.h"

namespace {

bool ParseFlag(std::string_view arg, std::string_view name,
               std::string_view& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() ||
      arg[name.size()] != '=') {
    return false;
  }
  value = arg.substr(name.size() + 1);
  return true;
}

bool ParseNumber(std::string_view s, std::uint64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t records = 1000000;
  std::uint64_t seed = 1;
  std::string path;
  std::string_view format;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view v;
    if (ParseFlag(arg, "--records", v) && ParseNumber(v, records)) continue;
    if (ParseFlag(arg, "--seed", v) && ParseNumber(v, seed)) continue;
    if (ParseFlag(arg, "--out", v)) {
      path = v;
      continue;
    }
    if (ParseFlag(arg, "--format", v) && (v == "json" || v == "etl")) {
      format = v;
      continue;
    }
    std::fprintf(stderr,
                 "usage: gen_trace [--records=N] [--seed=S] [--out=PATH] "
                 "[--format=json|etl]\n");
    return 2;
  }
  if (format.empty()) {
    format = std::string_view(path).ends_with(".etl") ? "etl" : "json";
  }
  std::FILE* f = path.empty() ? stdout : std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return 1;
  }
  sorix::bench::TraceGenerator gen(seed);
  const auto write =
      [f](std::span<const std::uint8_t> bytes) -> sorix::base::Result<void> {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      std::perror("gen_trace: write");
      return sorix::base::Fail("write failed");
    }
    return {};
  };
  if (format == "etl") {
    auto w = sorix::bench::EtlTraceWriter::Create(write);
    if (!w) {
      std::fprintf(stderr, "gen_trace: %s\n", w.error().message().c_str());
      return 1;
    }
    for (std::uint64_t n = 0; n < records; ++n) {
      if (auto added = w->Add(gen.Next(n)); !added) {
        std::fprintf(stderr, "gen_trace: %s\n",
                     added.error().message().c_str());
        return 1;
      }
    }
    if (!w->Finish()) return 1;
  } else {
    std::string buf;
    buf.reserve(2 << 20);
    for (std::uint64_t n = 0; n < records; ++n) {
      sorix::bench::AppendJsonLine(buf, gen.Next(n));
      if (buf.size() >= (1 << 20) || n + 1 == records) {
        if (!write({reinterpret_cast<const std::uint8_t*>(buf.data()),
                    buf.size()})) {
          return 1;
        }
        buf.clear();
      }
    }
  }
  if ((f != stdout ? std::fclose(f) : std::fflush(f)) != 0) {
    std::perror("gen_trace: close");
    return 1;
  }
  return 0;
}
