#include "agent/internal/sys/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace sorix::sys {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBusy = 32;  // the code `busy` accepts
constexpr std::int64_t kOther = 2;  // one it does not

// The attempts answer from a script (the last answer repeats); the pauses
// are counted, not slept.
TEST(RetryWhileBusyTest, RetriesOnlyBusyFailuresForTheWindow) {
  const struct {
    const char* name;
    std::vector<std::int64_t> answers;
    std::int64_t want;
    int wantAttempts;
  } cases[] = {
      {"at once", {0}, 0, 1},
      {"busy twice", {kBusy, kBusy, 0}, 0, 3},
      {"another error", {kOther}, kOther, 1},
      {"busy, then another error", {kBusy, kOther}, kOther, 2},
      // 1000 ms in pauses of 50 ms: the first attempt and 20 more.
      {"busy for ever", {kBusy}, kBusy, 21},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::chrono::milliseconds paused{0};
    const auto got = RetryWhileBusy(
        [&] {
          const std::size_t i = static_cast<std::size_t>(attempts++);
          return c.answers[std::min(i, c.answers.size() - 1)];
        },
        [](std::int64_t code) { return code == kBusy; },
        [&](std::chrono::milliseconds d) { paused += d; }, 1000ms, 50ms);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(attempts, c.wantAttempts) << c.name;
    EXPECT_EQ(paused, 50ms * (c.wantAttempts - 1)) << c.name;
  }
}

}  // namespace
}  // namespace sorix::sys
