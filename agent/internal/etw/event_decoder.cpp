#include "agent/internal/etw/event_decoder.h"

#include <algorithm>
#include <cstring>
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
  // Declared after block, so it is destroyed first: NewFallback promises the renderer that its
  // block outlives it.
  std::unique_ptr<Fallback> fallback;
  // Set by KindOf exactly when formatter is not.
  std::optional<base::Error> error;
};

namespace {

// The fields of a kind of event in four words, mixed by multiplication: a
// handful of kinds per session, so any spread will do as long as every
// field takes part; the embedded template, when there is one, by the
// standard string hash.
std::size_t HashKind(const Guid& g, std::uint16_t id, std::uint16_t task,
                     std::uint8_t version, std::uint8_t channel,
                     std::uint8_t level, std::uint8_t opcode,
                     std::uint64_t keyword, std::string_view embedded) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  std::uint64_t data4;
  static_assert(sizeof data4 == sizeof g.data4);
  std::memcpy(&data4, g.data4.data(), sizeof data4);
  // Each field has its own bits, so no two descriptors pack into the same words. Id 1 with version
  // 3 and zeros elsewhere gives 1 | 3 << 32 = 0x300000001.
  const std::uint64_t words[] = {
      std::uint64_t{g.data1} | std::uint64_t{g.data2} << 32 |
          std::uint64_t{g.data3} << 48,
      data4,
      std::uint64_t{id} | std::uint64_t{task} << 16 |
          std::uint64_t{version} << 32 | std::uint64_t{channel} << 40 |
          std::uint64_t{level} << 48 | std::uint64_t{opcode} << 56,
      keyword};
  std::uint64_t h = 0;
  for (const std::uint64_t w : words) {
    h = (h ^ w) * kMul;
    // Multiplication carries only upwards, so without this fold the low bits of the hash would
    // ignore the high bits of the word.
    h ^= h >> 32;
  }
  if (!embedded.empty()) h ^= std::hash<std::string_view>()(embedded);
  return static_cast<std::size_t>(h);
}

}  // namespace

// A stored Key must hash exactly like the KeyView that looks for it, or find would miss it, so
// both go through one overload.
std::size_t EventDecoder::KeyHash::operator()(const Key& k) const {
  return (*this)(KeyView{k.fields, k.embeddedSchema});
}

std::size_t EventDecoder::KeyHash::operator()(const KeyView& k) const {
  const KeyFields& f = k.fields;
  return HashKind(f.provider, f.id, f.task, f.version, f.channel, f.level,
                  f.opcode, f.keyword, k.embeddedSchema);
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
  const KeyView view{{ev.provider, ev.id, ev.task, ev.version, ev.channel,
                      ev.level, ev.opcode, ev.keyword},
                     {reinterpret_cast<const char*>(ev.embeddedSchema.data()),
                      ev.embeddedSchema.size()}};
  auto it = kinds_.find(view);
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
    if (schema->provider.empty() && name) schema->provider = *name;
    if (enabled_) {
      for (const Provider& p : *enabled_) {
        if (p.guid == ev.provider) ApplyOutTypeFixes(p.outTypeFixes, *schema);
      }
    }
    kind->provider = schema->provider;
    kind->block = std::move(*block);
    kind->formatter.emplace(std::move(*schema));
    kind->fallback = source_.NewFallback(*kind->block);
  }
  Key key{view.fields, std::string(view.embeddedSchema)};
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
  // Copied straight into the record: no temporary.
  if (name) {
    r.provider = *name;
  } else if (!kind.provider.empty()) {
    r.provider = kind.provider;
  } else {
    r.provider = GuidText(ev.provider);
  }
  r.id = ev.id;
  r.pid = ev.pid;
  // Tested while still signed: the cast would turn -1 into a huge tick count.
  if (ev.timestamp > 0) {
    r.created = base::FromFiletime(static_cast<std::uint64_t>(ev.timestamp));
  }
  if (!kind.formatter) {
    // Copied, not moved, since later events of this kind report the same error.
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
  // Written only when there is an error, so a value already in the caller's variable otherwise
  // stays.
  if (f.error) error = std::move(f.error);
  std::move(f).MoveTo(r);
  return r;
}

void ApplyOutTypeFixes(std::span<const OutTypeFix> fixes, EventSchema& schema) {
  for (const OutTypeFix& fix : fixes) {
    for (PropertySchema& p : schema.properties) {
      if (p.name == fix.property && p.inType == fix.in) p.outType = fix.out;
    }
  }
}

std::string GuidText(const Guid& g) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "{";
  // Writes a fixed number of digits, highest first, keeping leading zeros: 0x0e7b with 4 digits
  // gives 0E7B.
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
