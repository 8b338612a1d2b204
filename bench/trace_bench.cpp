// The stand-in's JSON trace reader, line by line, over lines in the usual mix
// (4 DNS queries, 3 connects, 2 process starts, 1 script block in 10).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/internal/etw/sim/trace_sim.h"

namespace sorix::etw {
namespace {

// Returns ten lines ordered so that no two neighbours are of one kind; the parser meets a
// different shape each time.
std::vector<std::string> MixedLines() {
  const std::string dns =
      R"({"provider":"Microsoft-Windows-DNS-Client","id":3006,"pid":1880,)"
      R"("time":"2025-03-14T09:26:54.0000612Z","event_data":{"QueryName":)"
      R"("dc012.dyn-dns.example.info","QueryType":"1","QueryOptions":"0",)"
      R"("ServerList":"","IsNetworkQuery":"1","NetworkQueryIndex":"0",)"
      R"("InterfaceIndex":"9","IsAsyncQuery":"0"}})";
  const std::string connect =
      R"({"provider":"Microsoft-Windows-Kernel-Network","id":12,"pid":4,)"
      R"("time":"2025-03-14T09:26:54.0000739Z","event_data":{"PID":"6044",)"
      R"("size":"0","daddr":"183.171.220.181","saddr":"10.0.0.17",)"
      R"("dport":"80","sport":"59903","mss":"1460","sackopt":"1","tsopt":"0",)"
      R"("wsopt":"1","rcvwin":"64240","rcvwinscale":"8","sndwinscale":"8",)"
      R"("seqnum":"0","connid":"0"}})";
  // The literal is raw, so each doubled backslash reaches the parser as a JSON escape, and reading
  // the image path includes unescaping it.
  const std::string exec =
      R"({"provider":"Microsoft-Windows-Kernel-Process","id":1,"pid":9012,)"
      R"("time":"2025-03-14T09:26:54.0000284Z","event_data":{"ProcessID":)"
      R"("4194304","CreateTime":"2025-03-14T09:26:54.0000284Z",)"
      R"("ParentProcessID":"9012","SessionID":"1","Flags":"0","ImageName":)"
      R"("\\Device\\HarddiskVolume3\\Program Files (x86)\\Google\\Chrome\\)"
      R"(Application\\e099ec6c\\whoami.exe","ImageChecksum":"0x9afcd4",)"
      R"("TimeDateStamp":"0x7476cf8a","PackageFullName":"",)"
      R"("PackageRelativeAppId":""}})";
  // Whole copies are added until the text holds at least 800 bytes. In the raw literals \t, \" and
  // \n stay two-character JSON escapes, while the Cyrillic letters stay plain UTF-8, so the parser
  // meets both in one string.
  std::string text;
  while (text.size() < 800) {
    text += R"(\t$out += \"<tr><td>$($_.Name)</td></tr>\"\r\n# Проверка & )"
            R"(отчёт\nWrite-Host 'a<3 & b>1'\n)";
  }
  const std::string script =
      R"({"provider":"Microsoft-Windows-PowerShell","id":4104,"pid":5120,)"
      R"("time":"2025-03-14T09:26:54.0001252Z","event_data":{)"
      R"("MessageNumber":"1","MessageTotal":"1","ScriptBlockText":")" +
      text +
      R"(","ScriptBlockId":"90ccb6a0-b0eb-4f90-8d2c-29663e9ea0ec","Path":""}})";
  return {dns, connect, exec, dns, connect, script, dns, exec, connect, dns};
}

// Building the lines and adding up their sizes happen before the timed loop. One iteration parses
// all ten lines, so items count lines, and bytes count their text without newlines.
template <typename Parse>
void RunLines(benchmark::State& state, Parse parse) {
  const auto lines = MixedLines();
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) parse(l);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(bytes));
}

void BM_TraceLine(benchmark::State& state) {
  RunLines(state, [](const std::string& l) {
    // The result is a local, so freeing it is timed with the parse. DoNotOptimize keeps the
    // compiler from dropping a parse whose result nobody reads.
    auto r = ParseTraceLine(l);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_TraceLine);

}  // namespace
}  // namespace sorix::etw
