// Fuzz target: the trace line reader over any bytes. Each line of the input
// is read three ways: by the quick reader, by the full reader, and by one
// TraceLineReader that is handed back the records it made before. Wherever
// the quick reader gives a record the full reader gives the same one, and
// the reusing reader gives exactly what a fresh parse gives, so no text or
// property of an earlier record leaks into a later one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/etw/record.h"
#include "agent/internal/etw/trace_sim.h"

namespace {

using sorix::etw::Record;

bool Same(const Record& a, const Record& b) {
  return a.provider == b.provider && a.id == b.id && a.pid == b.pid &&
         a.created == b.created && a.eventData == b.eventData &&
         a.userData == b.userData;
}

[[noreturn]] void Fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "trace line: %s\nline: %.*s\n", what,
               static_cast<int>(line.size()), line.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  sorix::etw::TraceLineReader reader;
  std::vector<std::unique_ptr<Record>> spent;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;

    const auto quick = sorix::etw::QuickParseTraceLine(line);
    const auto full = sorix::etw::FullParseTraceLine(line);
    if (quick && (!full || !Same(*quick, *full))) {
      Fail("the quick reader gave what the full reader does not", line);
    }
    if (!full && full.error().message().empty()) {
      Fail("an error without words", line);
    }

    auto reused = reader.Parse(line);
    if (full.has_value() != reused.has_value() ||
        (full && !Same(*full, **reused)) ||
        (!full && full.error().message() != reused.error().message())) {
      Fail("the reusing reader differs from a fresh parse", line);
    }
    if (reused) spent.push_back(std::move(*reused));
    reader.Recycle(spent);
  }
  return 0;
}
