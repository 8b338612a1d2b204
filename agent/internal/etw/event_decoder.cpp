#include "agent/internal/etw/event_decoder.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "agent/internal/base/time.h"

namespace sorix::etw {

// What the decoder knows about one kind of event: a formatter for its
// template, or why there is none.
struct EventDecoder::Kind {
  std::string provider;               // the template's provider name
  std::optional<AlignedBlock> block;  // the fallback reads it
  std::optional<Formatter> formatter;
  std::unique_ptr<Fallback> fallback;
  std::optional<base::Error> error;
};

std::size_t EventDecoder::KeyHash::operator()(const Key& k) const {
  // FNV-1a over the fields; a handful of kinds per session, so any spread
  // will do as long as every field takes part.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  };
  mix(k.provider.data1, 4);
  mix(k.provider.data2, 2);
  mix(k.provider.data3, 2);
  for (const std::uint8_t b : k.provider.data4) mix(b, 1);
  mix(k.id, 2);
  mix(k.task, 2);
  mix(k.version, 1);
  mix(k.channel, 1);
  mix(k.level, 1);
  mix(k.opcode, 1);
  mix(k.keyword, 8);
  return static_cast<std::size_t>(h) ^
         std::hash<std::string_view>()(k.embeddedSchema);
}

EventDecoder::EventDecoder(SchemaSource& source,
                           std::optional<std::vector<Provider>> enabled,
                           int defaultPointerSize)
    : source_(source),
      enabled_(std::move(enabled)),
      defaultPointerSize_(defaultPointerSize) {}

EventDecoder::~EventDecoder() = default;

const std::string* EventDecoder::EnabledName(const Guid& g) const {
  if (!enabled_) return nullptr;
  for (const Provider& p : *enabled_) {
    if (p.guid == g) return &p.name;
  }
  return nullptr;
}

const EventDecoder::Kind& EventDecoder::KindOf(const EventView& ev) {
  Key key{ev.provider,
          ev.id,
          ev.task,
          ev.version,
          ev.channel,
          ev.level,
          ev.opcode,
          ev.keyword,
          std::string(ev.embeddedSchema.begin(), ev.embeddedSchema.end())};
  auto it = kinds_.find(key);
  if (it != kinds_.end()) return *it->second;

  auto kind = std::make_unique<Kind>();
  const std::string* name = EnabledName(ev.provider);
  const std::string prefix = "etw: no template for " +
                             (name ? *name : GuidText(ev.provider)) +
                             " event " + std::to_string(ev.id) + " version " +
                             std::to_string(ev.version) + ": ";
  auto block = source_.Lookup(ev);
  if (!block) {
    kind->error = base::Error::Wrap(prefix, block.error());
  } else if (auto schema = ParseTraceEventInfo(block->bytes()); !schema) {
    kind->error = base::Error::Wrap(prefix, schema.error());
  } else {
    // The formatter recognises some providers by name.
    if (schema->provider.empty() && name) schema->provider = *name;
    kind->provider = schema->provider;
    kind->block = std::move(*block);
    kind->formatter.emplace(std::move(*schema));
    kind->fallback = source_.NewFallback(*kind->block);
  }
  return *kinds_.emplace(std::move(key), std::move(kind)).first->second;
}

std::optional<Record> EventDecoder::Decode(const EventView& ev,
                                           std::optional<base::Error>& error) {
  const std::string* name = nullptr;
  if (enabled_) {
    auto p =
        std::find_if(enabled_->begin(), enabled_->end(),
                     [&](const Provider& q) { return q.guid == ev.provider; });
    if (p == enabled_->end()) return std::nullopt;
    if (!p->eventIDs.empty() &&
        std::find(p->eventIDs.begin(), p->eventIDs.end(), ev.id) ==
            p->eventIDs.end()) {
      return std::nullopt;
    }
    name = &p->name;
  }

  const Kind& kind = KindOf(ev);
  Record r;
  r.provider = name                     ? *name
               : !kind.provider.empty() ? kind.provider
                                        : GuidText(ev.provider);
  r.id = ev.id;
  r.pid = ev.pid;
  if (ev.timestamp > 0) {
    r.created = base::FromFiletime(static_cast<std::uint64_t>(ev.timestamp));
  }
  if (!kind.formatter) {
    error = kind.error;
    return r;
  }

  int pointerSize = defaultPointerSize_;
  if (ev.headerFlags & header_flag::k32BitHeader) {
    pointerSize = 4;
  } else if (ev.headerFlags & header_flag::k64BitHeader) {
    pointerSize = 8;
  }
  Formatted f =
      kind.formatter->Format(ev.userData, pointerSize, kind.fallback.get());
  if (f.error) error = std::move(f.error);
  std::move(f).MoveTo(r);
  return r;
}

std::string GuidText(const Guid& g) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "{";
  auto hex = [&](std::uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i)
      s.push_back(kHex[(v >> (4 * i)) & 0xF]);
  };
  hex(g.data1, 8);
  s.push_back('-');
  hex(g.data2, 4);
  s.push_back('-');
  hex(g.data3, 4);
  s.push_back('-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) s.push_back('-');
    hex(g.data4[i], 2);
  }
  s.push_back('}');
  return s;
}

}  // namespace sorix::etw
