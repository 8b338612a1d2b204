// A loopback collector for whole-process benchmarks of the collector sink:
// answers every post with 202 at once, keeps the compressed bodies, and once
// its standard input ends (the benchmark closes it after the agent exited)
// inflates them and prints what arrived, as one JSON object:
//
//   {"requests":R,"rejected":X,"lines":L,"bytes":B,"crc32":C}
//
// "rejected" counts posts that were not a gzip POST to /api/v1/ingest with
// the expected bearer token, or whose body did not inflate to whole lines;
// they are answered 400. "bytes" and "crc32" are those of every inflated
// body laid end to end in arrival order, to compare with a file sink's
// output for the same trace.
//
//   ingest_count [--key=KEY]   (default key: bench-key)
//
// The first line on standard output is the base URL to give the agent.
// Decompression waits until the end so that it takes no processor time from
// the agent while it is being measured.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/ingest_server.h"

namespace {

struct Totals {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::uint32_t crc = 0;
};

// Inflates one gzip member filling all of `gz`, adding what it holds to
// `totals`. False when it is not one whole member or does not end in a line
// feed.
bool Inflate(const std::string& gz, Totals& totals) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  static char buf[1 << 16];
  int rc = Z_OK;
  char last = '\n';
  std::uint64_t made = 0;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t n = sizeof buf - zs.avail_out;
    if (n == 0) continue;
    made += n;
    totals.crc = static_cast<std::uint32_t>(crc32(
        totals.crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(n)));
    for (std::size_t i = 0; i < n; ++i) totals.lines += buf[i] == '\n';
    last = buf[n - 1];
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  totals.bytes += made;
  return whole && made > 0 && last == '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string key = "bench-key";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--key=")) {
      key = arg.substr(6);
      continue;
    }
    std::fprintf(stderr, "usage: ingest_count [--key=KEY]\n");
    return 2;
  }

  std::mutex mu;
  std::vector<std::string> bodies;  // guarded by mu, in arrival order
  std::uint64_t rejected = 0;       // guarded by mu

  sorix::testing::IngestServer server;
  server.SetRecording(false);
  server.SetHandler([&](const sorix::testing::Request& req) {
    sorix::testing::Reply reply;
    const bool good = req.method == "POST" && req.target == "/api/v1/ingest" &&
                      req.Header("Content-Encoding") == "gzip" &&
                      req.Header("Authorization") == "Bearer " + key;
    std::lock_guard lock(mu);
    if (!good) {
      ++rejected;
      reply.status = 400;
      return reply;
    }
    bodies.push_back(req.body);
    return reply;  // 202
  });
  if (!server.Start()) {
    std::fprintf(stderr, "ingest_count: cannot listen on the loopback\n");
    return 1;
  }
  std::printf("%s\n", server.BaseURL().c_str());
  std::fflush(stdout);

  char drain[4096];
  while (::read(STDIN_FILENO, drain, sizeof drain) > 0) {
  }
  server.Stop();

  Totals totals;
  std::lock_guard lock(mu);
  for (const auto& gz : bodies) {
    if (!Inflate(gz, totals)) ++rejected;
  }
  std::printf(
      "{\"requests\":%zu,\"rejected\":%llu,\"lines\":%llu,\"bytes\":%llu,"
      "\"crc32\":%u}\n",
      server.RequestCount(), static_cast<unsigned long long>(rejected),
      static_cast<unsigned long long>(totals.lines),
      static_cast<unsigned long long>(totals.bytes), totals.crc);
  return 0;
}
