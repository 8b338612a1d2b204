// The ETW event record: what the capture facility delivers for one ETW event.
// A plain value; the capture loop owns it once it is taken from the queue.
#ifndef SORIX_AGENT_INTERNAL_ETW_RECORD_H_
#define SORIX_AGENT_INTERNAL_ETW_RECORD_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/internal/base/time.h"

namespace sorix::etw {

// Property value as the facility renders it: scalar properties are text
// (numbers in decimal, hexadecimal-typed numbers with "0x"), arrays are lists
// of texts, structured properties ("Structures") are lists of maps.
using TextList = std::vector<std::string>;
using StructList = std::vector<std::map<std::string, std::string>>;
using Value = std::variant<std::string, TextList, StructList>;

// Property name to value, in name order; looked up by std::string_view
// too. A property an event lacks is an ordinary case, not an error: find
// gives end(), PropertyValue (below) nullptr.
using PropertyMap = std::map<std::string, Value, std::less<>>;

// The value of `name` in `m`, or nullptr when there is none. The pointer is
// into `m` and valid while the entry is there.
inline const Value* PropertyValue(const PropertyMap& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

struct Record {
  std::string provider;   // name under which the provider is registered
  std::uint16_t id = 0;   // event ID
  std::uint32_t pid = 0;  // header process ID: who logged the event
  std::optional<base::Time> created;  // header timestamp; unset when absent
  // All properties go into userData when the event's template marks its data
  // as user data, otherwise into eventData. Either map may be absent.
  std::optional<PropertyMap> eventData;
  std::optional<PropertyMap> userData;
};

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_RECORD_H_
