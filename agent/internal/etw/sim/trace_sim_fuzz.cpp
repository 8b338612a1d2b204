// Fuzz target: the trace line reader over any bytes, one line at a time.
// Whatever a line holds, reading it ends in a record or in an error that has
// words; a record's time, when it has one, is a valid instant.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agent/internal/etw/record.h"
#include "agent/internal/etw/sim/trace_sim.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "trace line: %s\nline: %.*s\n", what,
               static_cast<int>(line.size()), line.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;

    const auto got = sorix::etw::ParseTraceLine(line);
    if (!got && got.error().message().empty()) {
      Fail("an error without words", line);
    }
    if (got && got->created && got->created->nanos >= 1'000'000'000) {
      Fail("a time with more than a second of nanoseconds", line);
    }
  }
  return 0;
}
