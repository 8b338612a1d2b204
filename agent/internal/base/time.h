// A point in time with nanosecond resolution, as events carry it.
#ifndef SORIX_AGENT_INTERNAL_BASE_TIME_H_
#define SORIX_AGENT_INTERNAL_BASE_TIME_H_

#include <cstdint>

namespace sorix::base {

// An instant (seconds and nanoseconds since the Unix epoch, UTC) and the zone
// offset it is shown in. 64-bit seconds hold every FILETIME (up to the year
// 30828) and every year down to 0 without overflow.
struct Time {
  std::int64_t unixSeconds = 0;
  std::uint32_t nanos = 0;         // 0 to 999999999
  std::int32_t offsetSeconds = 0;  // east of UTC; 0 is UTC

  friend bool operator==(const Time&, const Time&) = default;
};

// The calendar reading of a time in its own zone (proleptic Gregorian).
struct CivilTime {
  std::int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
  int hour;
  int minute;
  int second;
};

CivilTime ToCivil(const Time& t);

// Seconds since the Unix epoch of a UTC calendar reading; fields out of their
// usual ranges carry over (month 13 is January of the next year).
std::int64_t FromCivil(std::int64_t year, int month, int day, int hour,
                       int minute, int second);

// A FILETIME value: 100-nanosecond intervals since 1601-01-01T00:00:00Z.
Time FromFiletime(std::uint64_t ticks);

// The wall clock, in UTC.
Time Now();

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_TIME_H_
