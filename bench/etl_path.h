// The Windows consumer's path from an event's bytes to its line, run over
// the events of a .etl trace: the EventView the consumer fills from an
// EVENT_RECORD, the EventDecoder with the session's providers and the
// built-in templates of the events (as TDH gives them), then decodeETW and
// the JSON line encoder. For the benchmarks and their tests; header-only.
#ifndef SORIX_BENCH_ETL_PATH_H_
#define SORIX_BENCH_ETL_PATH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/cmd/sorix/capture.h"
#include "agent/cmd/sorix/decode.h"
#include "agent/internal/etw/event_decoder.h"
#include "agent/internal/etw/provider.h"
#include "agent/internal/etw/sim/etl_reader.h"
#include "agent/internal/etw/sim/etl_replay.h"
#include "agent/internal/etw/sim/facility_sim.h"
#include "agent/internal/etw/sim/templates.h"
#include "agent/internal/sink/jsonline/jsonline.h"

namespace sorix::bench {

// The five providers' GUIDs, as the stand-in's machine registers them.
inline const std::map<std::string, etw::Guid, std::less<>>& ProviderGuids() {
  static const auto* guids = [] {
    auto* m = new std::map<std::string, etw::Guid, std::less<>>();
    for (auto& [name, guid] : etw::DefaultSimProviders())
      m->emplace(name, guid);
    return m;
  }();
  return *guids;
}

// The providers the agent's session enables, from its own table, as its
// run enables them.
inline std::vector<etw::Provider> EnabledProviders() {
  std::vector<etw::Provider> out;
  for (const auto& row : cmd::etwProviders) {
    auto p = etw::ParseProviderSpec(
        row.spec, [](std::string_view name) -> std::optional<etw::Guid> {
          auto it = ProviderGuids().find(name);
          if (it == ProviderGuids().end()) return std::nullopt;
          return it->second;
        });
    if (!p) continue;
    p->outTypeFixes = cmd::outTypeFixes(p->name);
    out.push_back(std::move(*p));
  }
  return out;
}

// The templates of the events the agent decodes, as TRACE_EVENT_INFO
// blocks: the stand-in's built-in table, which the replay of recorded logs
// uses too.
using Templates = etw::BuiltInSchemaSource;

// One event's whole path: decoder, decodeETW, encoder. Appends the line to
// `out` and gives true, or gives false when the event makes no line.
class EtlPath {
 public:
  explicit EtlPath(std::string host = "hp-bench")
      : host_(std::move(host)), decoder_(templates_, EnabledProviders(), 8) {}

  bool Line(const etw::EventView& v, std::string& out) {
    std::optional<base::Error> err;
    auto rec = decoder_.Decode(v, err);
    if (!rec) return false;
    auto ev = cmd::decodeETW(*rec, host_);
    return ev && sink::AppendJSONLine(out, *ev).has_value();
  }

 private:
  std::string host_;
  Templates templates_;
  etw::EventDecoder decoder_;
};

}  // namespace sorix::bench

#endif  // SORIX_BENCH_ETL_PATH_H_
