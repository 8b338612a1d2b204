// Fuzz target: the .etl reader over any bytes. The input is read as a whole
// trace log twice; the reader must give the same events and the same error
// both times, hand out views whose every byte can be read (libFuzzer's input
// is a heap block of exactly its size and the reader keeps each buffer in
// one of exactly the buffer's size, so the sanitizers see any read past
// either), give an error only in words that name the file, and open only
// what IsEtl takes for a trace log.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/etw/sim/etl_reader.h"

namespace {

using sorix::etw::EtlEvent;
using sorix::etw::EtlReader;
using sorix::etw::MemorySource;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "etl reader: %s\n%.*s\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// What one reading of the input gave.
struct Outcome {
  std::uint64_t events = 0;
  std::uint64_t digest = 1469598103934665603u;  // FNV-1a over the events
  std::string error;                            // empty: read to the end

  void Mix(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      digest = (digest ^ ((v >> (8 * i)) & 0xFF)) * 1099511628211u;
    }
  }
};

void Check(const EtlEvent& e, std::size_t inputSize, Outcome& out) {
  if (e.pointerSize != 4 && e.pointerSize != 8) Fail("pointer size");
  if (e.filetime > static_cast<std::uint64_t>(INT64_MAX)) Fail("filetime");
  // An event takes at least its header of the input, and its views lie in
  // a buffer read from the input.
  if (e.userData.size() > inputSize) Fail("user data larger than the input");
  out.Mix(e.descriptor.id);
  out.Mix(e.processId);
  out.Mix(static_cast<std::uint64_t>(e.timestamp));
  out.Mix(e.filetime);
  out.Mix(e.userData.size());
  for (std::uint8_t b : e.userData) out.Mix(b);
  out.Mix(e.extendedData.size());
  for (const auto& x : e.extendedData) {
    if (x.data.size() > inputSize) Fail("extended data larger than the input");
    out.Mix(x.type);
    for (std::uint8_t b : x.data) out.Mix(b);
  }
}

Outcome ReadOnce(std::span<const std::uint8_t> input) {
  Outcome out;
  auto r = EtlReader::Open(std::make_unique<MemorySource>(input), "fuzz");
  if (!r) {
    out.error = r.error().message();
    return out;
  }
  if (!sorix::etw::IsEtl(input)) Fail("opened what IsEtl refuses");
  const std::uint32_t ptr = r->header().pointerSize;
  if (ptr != 4 && ptr != 8) Fail("log header pointer size");
  while (true) {
    auto ev = r->Next();
    if (!ev) {
      out.error = ev.error().message();
      auto again = r->Next();
      if (again || again.error().message() != out.error) {
        Fail("an error that does not stay", out.error);
      }
      break;
    }
    if (*ev == nullptr) {
      auto again = r->Next();
      if (!again || *again != nullptr) Fail("an end that does not stay");
      break;
    }
    ++out.events;
    Check(**ev, input.size(), out);
  }
  if (r->counts().events != out.events) Fail("event count");
  // Every event and every skipped record takes at least 8 bytes of the
  // input, an event at least its 80-byte header.
  std::uint64_t skipped = 0;
  for (const auto& [type, n] : r->counts().skipped) skipped += n;
  if (out.events * sorix::etw::etl::kEventHeaderSize + skipped * 8 >
      input.size()) {
    Fail("more records than the input holds");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const Outcome first = ReadOnce(input);
  if (!first.error.empty() && first.error.rfind("etl fuzz: ", 0) != 0) {
    Fail("an error that does not name the file", first.error);
  }
  const Outcome second = ReadOnce(input);
  if (first.events != second.events || first.digest != second.digest ||
      first.error != second.error) {
    Fail("two readings differ", first.error + " / " + second.error);
  }
  return 0;
}
