// What a real-time session lets through of an enabled provider's events,
// before the consumer sees them: ETW compares each event's level and
// keyword with those the provider was enabled with.
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_SESSION_FILTER_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_SESSION_FILTER_H_

#include <cstdint>

#include "agent/internal/etw/provider.h"

namespace sorix::etw {

// Whether a session that enabled `p` gets an event of `level` and `keyword`
// from it, by ETW's rules: the level passes when it is 0 (log always), when
// `p` was enabled at level 0 (every level), or when it is at most `p`'s
// level; the keyword passes when it is 0 (no category), or when it shares a
// bit with p.matchAny and holds every bit of p.matchAll. The event-ID
// filter is not looked at here.
bool SessionDelivers(const Provider& p, std::uint8_t level,
                     std::uint64_t keyword);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_SESSION_FILTER_H_
