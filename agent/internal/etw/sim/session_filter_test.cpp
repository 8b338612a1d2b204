/*
 * Runs SessionDelivers over a table in which each row gives the settings a provider was enabled
 * with, the level and keyword of one event, and the expected answer.
 */
#include "agent/internal/etw/sim/session_filter.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

TEST(SessionDelivers, LevelAndKeywordRules) {
  struct Case {
    std::string name;
    std::uint8_t enabledLevel;
    std::uint64_t any, all;
    std::uint8_t level;
    std::uint64_t keyword;
    bool want;
  };
  // With every bit set, match-any accepts any keyword but 0, which passes anyway, so these rows
  // test the level or match-all alone.
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  // Kernel-Process's start carries its process keyword and a channel bit.
  constexpr std::uint64_t kStart = 0x8000000000000010;
  // In "lacks a match-all bit", 0x10 & 0x30 is 0x10 and not 0x30, so the event is dropped although
  // match-any accepts it. A match-all of 0 asks for nothing.
  const std::vector<Case> cases = {
      // Levels.
      {"below the enabled level", 4, kAll, 0, 3, kStart, true},
      {"at the enabled level", 4, kAll, 0, 4, kStart, true},
      {"above the enabled level", 4, kAll, 0, 5, kStart, false},
      {"verbose under every level", 255, kAll, 0, 5, kStart, true},
      {"level 0 is always logged", 1, kAll, 0, 0, kStart, true},
      {"enabled at level 0: every level", 0, kAll, 0, 5, kStart, true},
      // Match-any.
      {"shares a match-any bit", 255, 0x10, 0, 4, kStart, true},
      {"shares no match-any bit", 255, 0x20, 0, 4, kStart, false},
      {"two keywords asked, one held", 255, 0x30, 0, 4, 0x20, true},
      {"keyword 0 passes any mask", 255, 0x10, 0, 4, 0, true},
      {"keyword 0 passes an empty mask", 255, 0, 0, 4, 0, true},
      {"empty match-any lets no keyword through", 255, 0, 0, 4, kStart, false},
      // Match-all.
      {"holds every match-all bit", 255, kAll, kStart, 4, kStart, true},
      {"lacks a match-all bit", 255, kAll, 0x30, 4, 0x10, false},
      {"match-all but no match-any bit", 255, 0x20, 0x10, 4, 0x10, false},
      {"keyword 0 passes match-all", 255, 0x10, 0x30, 4, 0, true},
      // Both rules must pass.
      {"level fails, keyword passes", 3, kAll, 0, 4, kStart, false},
      {"level 0, keyword fails", 255, 0x20, 0, 0, 0x10, false},
  };
  for (const Case& c : cases) {
    // A fresh Provider for each row keeps settings from carrying over; the filter reads only the
    // three fields set here.
    Provider p;
    p.level = c.enabledLevel;
    p.matchAny = c.any;
    p.matchAll = c.all;
    EXPECT_EQ(SessionDelivers(p, c.level, c.keyword), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sorix::etw
