/*
 * Turns recorded trace events into Records by way of the EventDecoder. ReplayEtlFile pulls events
 * one at a time from an EtlReader and passes each to an EtlReplayer, which drops what the
 * session's providers, levels and keywords exclude and decodes a view of the rest. The view
 * borrows the event's bytes, so decoding happens before the next read.
 */
#include "agent/internal/etw/sim/etl_replay.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/etw/sim/session_filter.h"
#include "agent/internal/etw/tdh_types.h"

namespace sorix::etw {
namespace {

Guid ToGuid(const EtlGuid& g) {
  return Guid{g.data1, g.data2, g.data3, g.data4};
}

}  // namespace

EventView ViewOfEtlEvent(const EtlEvent& e) {
  EventView v;
  v.provider = ToGuid(e.provider);
  v.id = e.descriptor.id;
  v.version = e.descriptor.version;
  v.channel = e.descriptor.channel;
  v.level = e.descriptor.level;
  v.opcode = e.descriptor.opcode;
  v.task = e.descriptor.task;
  v.keyword = e.descriptor.keyword;
  v.headerFlags = e.flags;
  // A width flag already present wins over pointerSize. With neither set, 4 selects the 32-bit
  // flag and any other size the 64-bit one.
  if ((e.flags & (header_flag::k32BitHeader | header_flag::k64BitHeader)) ==
      0) {
    v.headerFlags |= e.pointerSize == 4 ? header_flag::k32BitHeader
                                        : header_flag::k64BitHeader;
  }
  v.pid = e.processId;
  // The converted FILETIME, since e.timestamp holds raw clock ticks, such as 178072199305 for the
  // first process start in Process.etl.
  v.timestamp = static_cast<std::int64_t>(e.filetime);
  v.userData = e.userData;
  return v;
}

// The parameter is moved from before decoder_ is built, so decoder_ must be given the member
// enabled_.
EtlReplayer::EtlReplayer(std::vector<Provider> enabled)
    : enabled_(std::move(enabled)), decoder_(source_, enabled_, 8) {}

std::optional<Record> EtlReplayer::Replay(const EtlEvent& e,
                                          std::optional<base::Error>& error) {
  const Guid provider = ToGuid(e.provider);
  const auto p =
      std::find_if(enabled_.begin(), enabled_.end(),
                   [&](const Provider& q) { return q.guid == provider; });
  if (p == enabled_.end() ||
      !SessionDelivers(*p, e.descriptor.level, e.descriptor.keyword)) {
    return std::nullopt;
  }
  // The decoder applies the event-ID lists.
  return decoder_.Decode(ViewOfEtlEvent(e), error);
}

bool IsEtlFile(const std::string& path) {
  std::error_code ec;
  // Going through u8string makes the path read as UTF-8 on Windows too, where a narrow string
  // would use the ANSI code page.
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  if (!std::filesystem::is_regular_file(p, ec)) {
    return false;
  }
  auto source = OpenFileSource(path);
  if (!source) return false;
  std::array<std::uint8_t, etl::kSniffSize> head{};
  auto got = (*source)->Read(head);
  // Only the bytes read are judged, not the zero padding after a short read.
  return got && IsEtl(std::span(head.data(), *got));
}

EtlCounts ReplayEtlFile(const std::string& path,
                        const std::vector<Provider>& enabled,
                        std::stop_token stop,
                        const std::function<bool(Record)>& deliver,
                        const std::function<void(base::Error)>& onError) {
  auto reader = EtlReader::Open(path);
  if (!reader) {
    onError(std::move(reader.error()));
    return {};
  }
  EtlReplayer replayer(enabled);
  while (!stop.stop_requested()) {
    auto ev = reader->Next();
    if (!ev) {
      onError(std::move(ev.error()));
      break;
    }
    if (*ev == nullptr) break;
    std::optional<base::Error> err;
    std::optional<Record> r = replayer.Replay(**ev, err);
    // A formatting error does not end the replay, and its Record may still be delivered.
    if (err) onError(std::move(*err));
    if (r && !deliver(std::move(*r))) break;
  }
  // Counts what was read, not delivered: 10343 events for Process.etl, even if the session takes
  // only its 4 process starts.
  return reader->counts();
}

}  // namespace sorix::etw
