/*
 * Checks the conversions between Unix seconds, calendar readings and FILETIME ticks, mostly
 * through tables of cases. Readings are compared as text made by Show, and many tests go both
 * ways, so that FromCivil and ToCivil check each other as well as fixed values. Beyond the tables,
 * one test walks every day over some 31,800 years and another feeds ToCivil the extremes of its
 * integer fields.
 */
#include "agent/internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace sorix::base {
namespace {

// Repeated here rather than taken from the code under test, whose own constants are local to its
// source file.
constexpr std::int64_t kDay = 86400;
// FILETIME 0x7fffffffffffffff: 922337203685.4775807 s after 1601-01-01.
constexpr std::uint64_t kFiletimeMax = 0x7fffffffffffffffULL;
constexpr std::int64_t kFiletimeEpochOffset = 11644473600;

// CivilTime has no operator==, so the tests compare this text instead, which also makes a failure
// readable. Fields are not padded: 2025-3-14T9:26:53.
std::string Show(const CivilTime& c) {
  return std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
         std::to_string(c.day) + "T" + std::to_string(c.hour) + ":" +
         std::to_string(c.minute) + ":" + std::to_string(c.second);
}

// One row serves both directions: unixSeconds is the result expected of FromCivil and the input
// given to ToCivil.
struct CivilCase {
  const char* name;
  CivilTime civil;
  std::int64_t unixSeconds;
};

// Expected seconds computed independently (GNU date, Python's datetime, and
// for years outside 1..9999 by counting days by hand from the 400-year cycle
// of 146097 days).
const CivilCase kCivilCases[] = {
    {"epoch", {1970, 1, 1, 0, 0, 0}, 0},
    {"one second before the epoch", {1969, 12, 31, 23, 59, 59}, -1},
    {"2025-03-14", {2025, 3, 14, 9, 26, 53}, 1741944413},
    {"leap day 2000", {2000, 2, 29, 0, 0, 0}, 951782400},
    {"leap day 2024 evening", {2024, 2, 29, 23, 59, 59}, 1709251199},
    {"1900 is not leap", {1900, 3, 1, 0, 0, 0}, -2203891200},
    {"year 0 start", {0, 1, 1, 0, 0, 0}, -62167219200},
    {"year 0 is leap", {0, 2, 29, 12, 0, 0}, -62167219200 + 59 * kDay + 43200},
    {"year -1 end", {-1, 12, 31, 23, 59, 59}, -62167219201},
    {"year -1 start", {-1, 1, 1, 0, 0, 0}, -62167219200 - 365 * kDay},
    {"year -4 is leap",
     {-4, 2, 29, 0, 0, 0},
     -62167219200 - (366 + 3 * 365) * kDay + 59 * kDay},
    {"year -400 start", {-400, 1, 1, 0, 0, 0}, -62167219200 - 146097 * kDay},
    {"year 9999 end", {9999, 12, 31, 23, 59, 59}, 253402300799},
    {"year 10000 start", {10000, 1, 1, 0, 0, 0}, 253402300800},
    {"FILETIME epoch", {1601, 1, 1, 0, 0, 0}, -kFiletimeEpochOffset},
    {"FILETIME max",
     {30828, 9, 14, 2, 48, 5},
     922337203685 - kFiletimeEpochOffset},
};

TEST(TimeTest, FromCivilAndToCivil) {
  for (const CivilCase& tc : kCivilCases) {
    SCOPED_TRACE(tc.name);
    const CivilTime& c = tc.civil;
    EXPECT_EQ(FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second),
              tc.unixSeconds);
    EXPECT_EQ(Show(ToCivil(Time{tc.unixSeconds, 0, 0})), Show(c));
  }
}

// The year is not in the row: the test passes 2024, a leap year, to FromCivil. That is why day 0
// of March is February 29 and February 30 is March 1.
struct CarryCase {
  const char* name;
  int month, day, hour, minute, second;
  CivilTime want;
};

TEST(TimeTest, FromCivilCarriesOutOfRangeFields) {
  const CarryCase cases[] = {
      {"month 13", 13, 1, 0, 0, 0, {2025, 1, 1, 0, 0, 0}},
      {"month 0", 0, 1, 0, 0, 0, {2023, 12, 1, 0, 0, 0}},
      {"month -11", -11, 1, 0, 0, 0, {2023, 1, 1, 0, 0, 0}},
      {"month 25", 25, 1, 0, 0, 0, {2026, 1, 1, 0, 0, 0}},
      {"day 0", 3, 0, 0, 0, 0, {2024, 2, 29, 0, 0, 0}},
      {"February 30", 2, 30, 0, 0, 0, {2024, 3, 1, 0, 0, 0}},
      {"hour 24", 12, 31, 24, 0, 0, {2025, 1, 1, 0, 0, 0}},
      {"second -1", 1, 1, 0, 0, -1, {2023, 12, 31, 23, 59, 59}},
  };
  for (const CarryCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Month -11 shows why the month needs floor division: its zero-based value is -12, which is -1
    // year and remainder 0, so January 2023.
    const std::int64_t s =
        FromCivil(2024, tc.month, tc.day, tc.hour, tc.minute, tc.second);
    EXPECT_EQ(Show(ToCivil(Time{s, 0, 0})), Show(tc.want));
  }
}

// Every day from year -1000 to past the FILETIME maximum: the civil date
// round-trips, and consecutive days step through the calendar by one day.
TEST(TimeTest, EveryDayRoundTrips) {
  // Both dates are midnights, so the seconds are exact multiples of kDay and the division does not
  // round, even for the negative one.
  const std::int64_t first = FromCivil(-1000, 1, 1, 0, 0, 0) / kDay;
  const std::int64_t last = FromCivil(30829, 1, 1, 0, 0, 0) / kDay;
  // The day before the first, so that the loop's first January 1 already has a December 31 to
  // compare with.
  CivilTime prev = ToCivil(Time{(first - 1) * kDay, 0, 0});
  for (std::int64_t d = first; d <= last; ++d) {
    // 3723 seconds is 01:02:03, which the check below reads as 1 * 10000 + 2 * 100 + 3 = 10203. A
    // time within the day also shows that the date does not depend on starting at midnight.
    const CivilTime c = ToCivil(Time{d * kDay + 3723, 0, 0});
    ASSERT_EQ(FromCivil(c.year, c.month, c.day, 0, 0, 0), d * kDay)
        << "day " << d << " " << Show(c);
    ASSERT_EQ(c.hour * 10000 + c.minute * 100 + c.second, 10203);
    // The leap rule is worked out here from the year, independently of the day-count arithmetic
    // being tested.
    const bool leap =
        c.year % 4 == 0 && (c.year % 100 != 0 || c.year % 400 == 0);
    const int monthDays[] = {
        31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    ASSERT_TRUE(c.day >= 1 && c.day <= monthDays[c.month - 1]) << Show(c);
    if (c.day == 1) {
      if (c.month == 1) {
        ASSERT_EQ(prev.year + 1, c.year) << Show(c);
        ASSERT_EQ(prev.month, 12) << Show(c);
      } else {
        ASSERT_EQ(prev.year, c.year) << Show(c);
        ASSERT_EQ(prev.month + 1, c.month) << Show(c);
      }
      // Index of the previous month in the zero-based table: March gives 13 % 12 = 1, February,
      // and January gives 11, December. The table is for c's year, which is right for January too,
      // as December has 31 days in any year.
      ASSERT_EQ(prev.day, monthDays[(c.month + 10) % 12]) << Show(prev);
    } else {
      ASSERT_EQ(prev.year, c.year) << Show(c);
      ASSERT_EQ(prev.month, c.month) << Show(c);
      ASSERT_EQ(prev.day + 1, c.day) << Show(c);
    }
    prev = c;
  }
}

// unixSeconds is the instant in UTC and want is the reading after offsetSeconds has been applied.
struct OffsetCase {
  const char* name;
  std::int64_t unixSeconds;
  std::int32_t offsetSeconds;
  CivilTime want;
};

TEST(TimeTest, ToCivilReadsInTheTimesOwnZone) {
  const OffsetCase cases[] = {
      {"+05:30", 1741944413, 5 * 3600 + 30 * 60, {2025, 3, 14, 14, 56, 53}},
      {"-00:30 across midnight",
       1741910400 + 600,
       -30 * 60,
       {2025, 3, 13, 23, 40, 0}},
      {"+14:00 into the next year",
       253402300799 - 3600,
       14 * 3600,
       {10000, 1, 1, 12, 59, 59}},
      {"-12:00 back into year -1",
       -62167219200 + 3600,
       -12 * 3600,
       {-1, 12, 31, 13, 0, 0}},
      {"almost +24h", 0, 86399, {1970, 1, 1, 23, 59, 59}},
      {"almost -24h", 0, -86399, {1969, 12, 31, 0, 0, 1}},
      {"offset beyond a day", 0, 3 * 86400 + 1, {1970, 1, 4, 0, 0, 1}},
  };
  for (const OffsetCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // In the -00:30 case the time is 600 s into March 14; less 1800 that is -1200, so the day
    // steps back by one and 85200 s remain, which is 23:40:00.
    EXPECT_EQ(Show(ToCivil(Time{tc.unixSeconds, 0, tc.offsetSeconds})),
              Show(tc.want));
  }
}

// Time can hold any int64 of seconds and any int32 offset. ToCivil must give a
// well-formed reading for all of them (this is what overflowed before; run
// under -fsanitize=undefined to see it).
TEST(TimeTest, ToCivilAtTheEndsOfInt64) {
  // The offset limits are paired with both ends of the seconds, so the shift pushes outward past
  // the int64 range as well as inward.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int32_t kOffMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kOffMax = std::numeric_limits<std::int32_t>::max();
  const Time times[] = {
      {kMin, 0, 0},       {kMin, 0, kOffMin}, {kMin, 0, kOffMax}, {kMax, 0, 0},
      {kMax, 0, kOffMax}, {kMax, 0, kOffMin}, {kMin + kDay, 0, 0}};
  for (const Time& t : times) {
    SCOPED_TRACE(std::to_string(t.unixSeconds) + " offset " +
                 std::to_string(t.offsetSeconds));
    const CivilTime c = ToCivil(t);
    EXPECT_TRUE(c.month >= 1 && c.month <= 12) << Show(c);
    EXPECT_TRUE(c.day >= 1 && c.day <= 31) << Show(c);
    EXPECT_TRUE(c.hour >= 0 && c.hour <= 23) << Show(c);
    EXPECT_TRUE(c.minute >= 0 && c.minute <= 59) << Show(c);
    EXPECT_TRUE(c.second >= 0 && c.second <= 59) << Show(c);
    // 2^63 seconds are a little over 292 billion years, and an int32 offset moves the reading by
    // less than 70, so the bounds hold for every row. A wrapped sum would land at the opposite end
    // and fail here.
    if (t.unixSeconds > 0) {
      EXPECT_GT(c.year, 292000000000) << Show(c);
    } else {
      EXPECT_LT(c.year, -292000000000) << Show(c);
    }
  }
  // Where FromCivil itself does not overflow, the reading maps back exactly.
  for (const std::int64_t s : {kMax, kMin + kDay}) {
    // kMin itself is not in this list: its day starts below the int64 range, so days * 86400 would
    // overflow in FromCivil. One day later the product fits.
    const CivilTime c = ToCivil(Time{s, 0, 0});
    EXPECT_EQ(FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second), s)
        << Show(c);
  }
}

// nanos is the part of the ticks below a second, in steps of 100.
struct FiletimeCase {
  const char* name;
  std::uint64_t ticks;
  CivilTime civil;
  std::uint32_t nanos;
};

TEST(TimeTest, FromFiletime) {
  const FiletimeCase cases[] = {
      {"zero", 0, {1601, 1, 1, 0, 0, 0}, 0},
      {"one tick", 1, {1601, 1, 1, 0, 0, 0}, 100},
      {"Unix epoch", 116444736000000000, {1970, 1, 1, 0, 0, 0}, 0},
      {"2025-03-14T09:26:53.5897932Z",
       133864180135897932,
       {2025, 3, 14, 9, 26, 53},
       589793200},
      {"max", kFiletimeMax, {30828, 9, 14, 2, 48, 5}, 477580700},
  };
  for (const FiletimeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // For 133864180135897932 the division by 10^7 gives 13386418013 s, less 11644473600 is
    // 1741944413, and the remaining 5897932 ticks are 589793200 ns.
    const Time t = FromFiletime(tc.ticks);
    EXPECT_EQ(t.offsetSeconds, 0);
    EXPECT_EQ(t.nanos, tc.nanos);
    EXPECT_EQ(Show(ToCivil(t)), Show(tc.civil));
  }
  EXPECT_EQ(FromFiletime(kFiletimeMax).unixSeconds,
            922337203685 - kFiletimeEpochOffset);
}

TEST(TimeTest, NowIsUTCAndNormalised) {
  const Time t = Now();
  EXPECT_EQ(t.offsetSeconds, 0);
  EXPECT_LT(t.nanos, 1000000000u);
  // Needs a machine whose clock is set to 2024 or later.
  EXPECT_GE(ToCivil(t).year, 2024);
}

}  // namespace
}  // namespace sorix::base
