// Fuzz target: the .etl reader over any bytes. The input is read as a whole
// trace log twice; the reader must give the same events and the same error
// both times, hand out views whose every byte can be read (libFuzzer's input
// is a heap block of exactly its size and the reader keeps each buffer in
// one of exactly the buffer's size, so the sanitizers see any read past
// either), give an error only in words that name the file, and open only
// what IsEtl takes for a trace log. Then the .etl writer is the reference:
// the events read, written again into a log with the same clock, read back
// as the same events, every field alike but the processor that the writer
// numbers its buffers by.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/etw/sim/etl_reader.h"
#include "agent/internal/etw/sim/etl_writer.h"

namespace {

using sorix::etw::EtlEvent;
using sorix::etw::EtlExtendedItem;
using sorix::etw::EtlReader;
using sorix::etw::MemorySource;
namespace etl = sorix::etw::etl;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "etl reader: %s\n%.*s\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// An event as read, its bytes copied out of the reader's buffer.
struct OwnedEvent {
  EtlEvent event;  // its views are not used
  std::vector<std::uint8_t> userData;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> extended;

  explicit OwnedEvent(const EtlEvent& e)
      : event(e), userData(e.userData.begin(), e.userData.end()) {
    for (const auto& x : e.extendedData) {
      extended.emplace_back(
          x.type, std::vector<std::uint8_t>(x.data.begin(), x.data.end()));
    }
    event.userData = {};
    event.extendedData = {};
  }
};

// What one reading of the input gave.
struct Outcome {
  std::uint64_t events = 0;
  std::uint64_t digest = 1469598103934665603u;  // FNV-1a over the events
  std::string error;                            // empty: read to the end
  sorix::etw::EtlLogHeader header;
  std::vector<OwnedEvent> read;  // with keepEvents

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

Outcome ReadOnce(std::span<const std::uint8_t> input, bool keepEvents = false,
                 const char* name = "fuzz") {
  Outcome out;
  auto r = EtlReader::Open(std::make_unique<MemorySource>(input), name);
  if (!r) {
    out.error = r.error().message();
    return out;
  }
  if (!sorix::etw::IsEtl(input)) Fail("opened what IsEtl refuses");
  out.header = r->header();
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
    if (keepEvents) out.read.emplace_back(**ev);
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

// The events of `first`, written into a log with its clock and read back.
void RoundTrip(const Outcome& first) {
  namespace ht = etl::header_type;
  const auto& h = first.header;
  sorix::etw::EtlLogSpec spec;
  spec.bufferSize = 128 * 1024;  // holds a record of any size
  spec.pointerSize = h.pointerSize;
  spec.headerType = h.pointerSize == 4 ? ht::kSystem32 : ht::kSystem64;
  spec.clockType = h.clockType;
  spec.perfFreq = h.perfFreq;
  spec.cpuSpeedMHz = h.cpuSpeedMHz;
  spec.startTime = h.startTime;
  spec.startTimestamp = h.startTimestamp;
  spec.version = h.version;
  spec.providerVersion = h.providerVersion;
  std::vector<std::uint8_t> log;
  auto w = sorix::etw::EtlWriter::Create(
      spec, [&](std::span<const std::uint8_t> b) -> sorix::base::Result<void> {
        log.insert(log.end(), b.begin(), b.end());
        return {};
      });
  if (!w) Fail("the writer refuses the log header", w.error().message());
  std::size_t written = 0;
  for (const OwnedEvent& o : first.read) {
    const EtlEvent& e = o.event;
    sorix::etw::EtlEventHeader eh;
    eh.provider = e.provider;
    eh.descriptor = e.descriptor;
    eh.headerType =
        e.pointerSize == 4 ? ht::kEventHeader32 : ht::kEventHeader64;
    eh.flags = e.flags;
    eh.threadId = e.threadId;
    eh.processId = e.processId;
    eh.timestamp = e.timestamp;
    eh.processorTime = e.processorTime;
    eh.activityId = e.activityId;
    eh.eventProperty = e.eventProperty;
    std::vector<EtlExtendedItem> items;
    for (const auto& [type, data] : o.extended) items.push_back({type, data});
    if (auto added = w->AddEvent(eh, o.userData, items); !added) {
      // The writer pads every item to 8 bytes where a record may end an
      // item unpadded, so a record of nearly 64 KiB can outgrow the 65535
      // bytes a record holds. Anything else is a fault.
      if (sorix::etw::EtlEventRecord(eh, o.userData, items)
              .error()
              .message()
              .find("over the 65535 bytes") == std::string::npos) {
        Fail("the writer refuses an event the reader gave",
             added.error().message());
      }
      break;
    }
    ++written;
  }
  if (auto done = w->Finish(); !done) {
    Fail("the writer cannot finish", done.error().message());
  }

  const Outcome again = ReadOnce(log, true, "again");
  if (!again.error.empty()) Fail("the written log does not read", again.error);
  const auto& g = again.header;
  if (g.pointerSize != h.pointerSize || g.clockType != h.clockType ||
      g.perfFreq != h.perfFreq || g.cpuSpeedMHz != h.cpuSpeedMHz ||
      g.startTime != h.startTime || g.startTimestamp != h.startTimestamp ||
      g.version != h.version || g.providerVersion != h.providerVersion) {
    Fail("the log header reads back otherwise");
  }
  if (again.read.size() != written) Fail("events lost or gained");
  for (std::size_t i = 0; i < written; ++i) {
    const OwnedEvent& a = first.read[i];
    const OwnedEvent& b = again.read[i];
    const EtlEvent& x = a.event;
    const EtlEvent& y = b.event;
    if (x.provider != y.provider || !(x.descriptor == y.descriptor) ||
        x.flags != y.flags || x.eventProperty != y.eventProperty ||
        x.threadId != y.threadId || x.processId != y.processId ||
        x.timestamp != y.timestamp || x.filetime != y.filetime ||
        x.processorTime != y.processorTime || x.activityId != y.activityId ||
        x.pointerSize != y.pointerSize || a.userData != b.userData ||
        a.extended != b.extended) {
      Fail("an event reads back otherwise", "event " + std::to_string(i));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const Outcome first = ReadOnce(input, true);
  if (!first.error.empty() && first.error.rfind("etl fuzz: ", 0) != 0) {
    Fail("an error that does not name the file", first.error);
  }
  const Outcome second = ReadOnce(input);
  if (first.events != second.events || first.digest != second.digest ||
      first.error != second.error) {
    Fail("two readings differ", first.error + " / " + second.error);
  }
  if (first.header.pointerSize != 0) RoundTrip(first);
  return 0;
}
