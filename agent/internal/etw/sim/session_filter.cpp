/*
 * Tests level and keyword separately and needs both; with both masks 0x30, keyword 0x10 shares a
 * bit but fails match-all.
 */
#include "agent/internal/etw/sim/session_filter.h"

namespace sorix::etw {

bool SessionDelivers(const Provider& p, std::uint8_t level,
                     std::uint64_t keyword) {
  const bool levelPasses = level == 0 || p.level == 0 || level <= p.level;
  const bool keywordPasses =
      keyword == 0 ||
      ((keyword & p.matchAny) != 0 && (keyword & p.matchAll) == p.matchAll);
  return levelPasses && keywordPasses;
}

}  // namespace sorix::etw
