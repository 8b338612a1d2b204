// Turns the events a trace delivers into Records: picks the events the
// session asked for, finds each kind of event's template once and formats
// its properties. The Windows consumer fills an EventView from each
// EVENT_RECORD and supplies templates through TDH; tests supply their own.
#ifndef SORIX_AGENT_INTERNAL_ETW_EVENT_DECODER_H_
#define SORIX_AGENT_INTERNAL_ETW_EVENT_DECODER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/format.h"
#include "agent/internal/etw/provider.h"
#include "agent/internal/etw/record.h"
#include "agent/internal/etw/tdh_layout.h"

namespace sorix::etw {

// What the decoder reads of one event. The spans and `native` point into the
// platform's event and are valid only during the Decode call.
struct EventView {
  Guid provider;
  // EVENT_DESCRIPTOR
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint8_t channel = 0;
  std::uint8_t level = 0;
  std::uint8_t opcode = 0;
  std::uint16_t task = 0;
  std::uint64_t keyword = 0;

  std::uint16_t headerFlags = 0;  // header_flag bits
  std::uint32_t pid = 0;          // the process that logged the event
  std::int64_t timestamp = 0;     // FILETIME ticks; 0 or less: none
  std::span<const std::uint8_t> userData;
  // The template a TraceLogging event carries with it (empty for manifest
  // events): events with the same descriptor may differ in it.
  std::span<const std::uint8_t> embeddedSchema;
  const void* native = nullptr;  // the platform's own event, for Lookup
};

// Where templates come from: TDH on Windows.
class SchemaSource {
 public:
  virtual ~SchemaSource() = default;

  // The TRACE_EVENT_INFO block that describes events of `ev`'s kind, or why
  // there is none.
  virtual base::Result<AlignedBlock> Lookup(const EventView& ev) = 0;

  // A renderer for what the formatter does not render itself, for events
  // described by `block`, or null. `block` outlives it.
  virtual std::unique_ptr<Fallback> NewFallback(const AlignedBlock& block) = 0;
};

// One per processing thread: not safe for concurrent use. `source` must
// outlive the decoder.
class EventDecoder {
 public:
  // `enabled`: the providers enabled on the session being read. Only their
  // events pass, and of a provider with an event-ID list only those IDs;
  // their templates get the providers' OutTypeFixes. nullopt lets every
  // event through. `defaultPointerSize` is used for an
  // event whose header gives none.
  EventDecoder(SchemaSource& source,
               std::optional<std::vector<Provider>> enabled,
               int defaultPointerSize);
  ~EventDecoder();

  // The Record of `ev`, or nullopt when the session did not ask for it.
  // Problems met (no template for the event, properties that could not all
  // be read) are put in `error`; the Record then holds what could be read.
  // The template of each kind of event (provider, descriptor and embedded
  // template) is looked up once, whether the look-up succeeds or not.
  std::optional<Record> Decode(const EventView& ev,
                               std::optional<base::Error>& error);

 private:
  // A kind of event: what the cache keeps (Key) and what each event is
  // looked up by (KeyView, which borrows the embedded template's bytes).
  struct KeyFields {
    Guid provider;
    std::uint16_t id, task;
    std::uint8_t version, channel, level, opcode;
    std::uint64_t keyword;

    friend bool operator==(const KeyFields&, const KeyFields&) = default;
  };
  struct Key {
    KeyFields fields;
    std::string embeddedSchema;
  };
  struct KeyView {
    KeyFields fields;
    std::string_view embeddedSchema;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const;
    std::size_t operator()(const KeyView& k) const;
  };
  struct KeyEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return a.fields == b.fields && std::string_view(a.embeddedSchema) ==
                                         std::string_view(b.embeddedSchema);
    }
  };
  struct Kind;

  const Kind& KindOf(const EventView& ev);
  // The name for `ev`'s provider, from `enabled` when it names it.
  const std::string* EnabledName(const Guid& g) const;

  SchemaSource& source_;
  std::optional<std::vector<Provider>> enabled_;
  int defaultPointerSize_;
  std::unordered_map<Key, std::unique_ptr<Kind>, KeyHash, KeyEqual> kinds_;
};

// Gives each property of `schema` that a fix names (by name and in-type)
// the fix's out-type; the last fix that names it wins.
void ApplyOutTypeFixes(std::span<const OutTypeFix> fixes, EventSchema& schema);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as Windows shows
// GUIDs.
std::string GuidText(const Guid& g);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_EVENT_DECODER_H_
