// Provider spec texts: "NAME[:LEVEL[:ID,ID...[:ANY[:ALL]]]]".
#ifndef SORIX_AGENT_INTERNAL_ETW_PROVIDER_H_
#define SORIX_AGENT_INTERNAL_ETW_PROVIDER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/tdh_types.h"

namespace sorix::etw {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
};

// An out-type for the properties of a provider's templates that have this
// name and in-type, in place of the one the template gives (or lacks).
struct OutTypeFix {
  std::string property;
  InType in = InType::kNull;
  OutType out = OutType::kNull;
};

// A provider resolved on this machine and how to enable it.
struct Provider {
  std::string name;
  Guid guid;
  std::uint8_t level = 255;
  std::vector<std::uint16_t> eventIDs;  // empty: no event-ID filter
  std::uint64_t matchAny = 0;
  std::uint64_t matchAll = 0;
  // What the program knows of the provider's templates that they do not
  // say themselves; the event decoder applies it. Empty for most.
  std::vector<OutTypeFix> outTypeFixes;
};

// Gives the GUID of the provider registered under exactly `name`
// (case-sensitive), or nullopt when no such provider is registered.
using ProviderResolver =
    std::function<std::optional<Guid>(std::string_view name)>;

// Parses a provider spec: up to five ":"-separated fields (provider name,
// level, event IDs separated by ",", match-any mask, match-all mask); fields
// after the fifth are ignored and a missing or empty field keeps its default.
// Numbers are decimal or prefixed (0x, 0b, 0o or a leading 0) and must fit
// their width. An unregistered name gives "unknown provider NAME".
base::Result<Provider> ParseProviderSpec(std::string_view spec,
                                         const ProviderResolver& resolve);

// Records `p` as enabled in `list`: as a session does, enabling a provider
// that is already on (same GUID) changes its settings in place; a new one
// goes at the end.
void SetEnabled(std::vector<Provider>& list, const Provider& p);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_PROVIDER_H_
