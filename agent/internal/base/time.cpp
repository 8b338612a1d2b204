#include "agent/internal/base/time.h"

#include <chrono>

namespace sorix::base {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFiletimeEpochOffset = 11644473600;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), valid for any year an int64 of days can hold.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

CivilTime ToCivil(const Time& t) {
  // Split into days and seconds of the day before adding the offset: the sum
  // unixSeconds + offsetSeconds, and days * kSecondsPerDay for the most
  // negative inputs, overflow an int64 near its ends.
  std::int64_t days = FloorDiv(t.unixSeconds, kSecondsPerDay);
  std::int64_t secs = t.unixSeconds % kSecondsPerDay;
  if (secs < 0) secs += kSecondsPerDay;
  secs += t.offsetSeconds;
  days += FloorDiv(secs, kSecondsPerDay);
  secs -= FloorDiv(secs, kSecondsPerDay) * kSecondsPerDay;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::int64_t FromCivil(std::int64_t year, int month, int day, int hour,
                       int minute, int second) {
  // Normalise the month so that DaysFromCivil sees 1 to 12.
  std::int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  return days * kSecondsPerDay + std::int64_t{hour} * 3600 +
         std::int64_t{minute} * 60 + second;
}

Time FromFiletime(std::uint64_t ticks) {
  Time t;
  t.unixSeconds =
      static_cast<std::int64_t>(ticks / 10000000) - kFiletimeEpochOffset;
  t.nanos = static_cast<std::uint32_t>(ticks % 10000000) * 100;
  return t;
}

Time Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Time t;
  t.unixSeconds = FloorDiv(ns, 1000000000);
  t.nanos = static_cast<std::uint32_t>(ns - t.unixSeconds * 1000000000);
  return t;
}

}  // namespace sorix::base
