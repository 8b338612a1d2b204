// Renders the property bytes of an ETW event as the texts of a Record's
// property map, walking the event template's schema the way TDH would.
// Portable: the Windows consumer converts each TRACE_EVENT_INFO into an
// EventSchema once, keeps the Formatter in its cache and calls Format for
// every event of that kind; tests feed it schemas and bytes of their own.
#ifndef SORIX_AGENT_INTERNAL_ETW_FORMAT_H_
#define SORIX_AGENT_INTERNAL_ETW_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/record.h"
#include "agent/internal/etw/tdh_types.h"

namespace sorix::etw {

// One entry of a template's property array (EVENT_PROPERTY_INFO).
struct PropertySchema {
  std::string name;         // UTF-8
  std::uint32_t flags = 0;  // property_flag bits
  InType inType = InType::kNull;
  OutType outType = OutType::kNull;
  // With property_flag::kStruct: the members are the properties
  // [structStart, structStart + memberCount) of the same schema.
  std::uint16_t structStart = 0;
  std::uint16_t memberCount = 0;
  // The element count, or with kParamCount the index of the (earlier)
  // property that holds it. Without kParamCount or kParamFixedCount a count
  // of 0 or 1 means a single value rather than an array.
  std::uint16_t count = 1;
  // The length (characters for UTF-16 strings, bytes otherwise; 0 means the
  // in-type's own size or a terminated string unless kParamFixedLength is
  // set), or with kParamLength the index of the (earlier) property that
  // holds it.
  std::uint16_t length = 0;
};

// An event template (TRACE_EVENT_INFO): its properties in schema order.
struct EventSchema {
  std::string provider;   // the provider's registered name
  bool userData = false;  // the template marks its data as user data
  // Properties [0, topLevelCount) are the event's own, in data order; the
  // ones after are members of structures.
  std::uint32_t topLevelCount = 0;
  std::vector<PropertySchema> properties;
};

// What a Fallback is asked to render.
struct FallbackRequest {
  const PropertySchema& property;
  // From the property's first byte to the end of the event's data.
  std::span<const std::uint8_t> data;
  // The length from the schema or from an earlier property (in the schema's
  // units), or 0 when none is given.
  std::uint32_t length;
  int pointerSize;
};

struct FallbackText {
  std::string text;
  std::size_t consumed;  // bytes of `data` the property took
};

// Renders what this formatter cannot: an in-type it does not know, or an
// out-type that Windows shows in a way of its own (error codes and the
// like). On Windows this asks TdhFormatProperty. Called on the formatting
// thread only, while Format runs.
class Fallback {
 public:
  virtual ~Fallback() = default;
  // The text and the bytes used, or nullopt when it cannot render it either.
  virtual std::optional<FallbackText> Render(const FallbackRequest& req) = 0;
};

// The properties of one event.
struct Formatted {
  PropertyMap properties;
  bool userData = false;  // properties belong in Record::userData
  // The last problem met: a property skipped (an in-type that neither this
  // formatter nor the fallback renders), or the one where formatting
  // stopped because the next property's place could not be known (short
  // data, an unknown in-type of unknown size, a fault in the schema).
  // `properties` holds everything read before it.
  std::optional<base::Error> error;

  // Puts the properties into r.userData or r.eventData as the template says.
  void MoveTo(Record& r) &&;
};

// A template made ready for formatting. Immutable once built: one instance
// may be shared and used from several threads at once.
class Formatter {
 public:
  // Never fails: faults in the schema (a member range out of bounds, a
  // length taken from a later property, ...) are reported by Format when it
  // reaches the faulty property.
  explicit Formatter(EventSchema schema);

  // Reads `data`, the event's user data, by the schema. `pointerSize` is 4
  // or 8, from the event header's flags. `fallback` may be null. Reads no
  // byte outside `data`, whatever it holds.
  Formatted Format(std::span<const std::uint8_t> data, int pointerSize,
                   Fallback* fallback = nullptr) const;

  const EventSchema& schema() const { return schema_; }

 private:
  // How an integer in-type is shown (format.cpp).
  enum class IntForm : std::uint8_t;
  static IntForm IntegerForm(InType in, OutType out, bool& isSigned);

  struct PropertyPlan {
    OutType out;        // the schema's out-type
    std::string fault;  // set when the schema entry cannot be followed
    // A top-level property with its own entry in emptyMap_ and one value of a
    // length the schema gives (or none): no structure, array, fault or
    // count or length taken from another property.
    bool scalar = false;
    bool special = false;  // the fallback is asked first (the out-type)
    // The byte size of a value when the in-type fixes it whatever the
    // pointer size, else 0.
    std::uint8_t fixedSize = 0;
    IntForm intForm{};  // none unless the in-type is an integer type
    bool intSigned = false;
  };
  class Reader;

  EventSchema schema_;
  std::vector<PropertyPlan> plans_;  // parallel to schema_.properties
  // Every event's map starts as a copy of this one: the top-level
  // properties other than structures, with empty texts. Copying a map
  // costs no name comparisons; values are then written in place.
  PropertyMap emptyMap_;
  std::vector<std::uint32_t>
      entryProperty_;  // property index of each emptyMap_ entry
};

// Address texts as people read them: dotted quad from 4 bytes in network
// order; RFC 5952 for 16 bytes (lower case, the longest run of two or more
// zero groups shortened to "::", IPv4-mapped as ::ffff:a.b.c.d).
std::string IPv4Text(std::span<const std::uint8_t, 4> addr);
std::string IPv6Text(std::span<const std::uint8_t, 16> addr);

// UTF-16LE code units as UTF-8; a surrogate without its partner becomes
// U+FFFD and an odd last byte is ignored. Reads exactly `utf16le`.
std::string Utf16Text(std::span<const std::uint8_t> utf16le);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_FORMAT_H_
