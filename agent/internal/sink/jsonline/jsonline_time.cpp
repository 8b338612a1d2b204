#include "agent/internal/sink/jsonline/jsonline_time.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace sorix::sink {
namespace {

constexpr std::array<char, 200> MakeDigitPairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}
constexpr std::array<char, 200> kDigitPairs = MakeDigitPairs();

inline char* Write2(char* d, unsigned v) {
  std::memcpy(d, kDigitPairs.data() + 2 * v, 2);
  return d + 2;
}

// The date and time of day of `c` (year 0 to 9999) as written.
void WriteHead(char* d, const base::CivilTime& c) {
  const auto year = static_cast<unsigned>(c.year);
  d = Write2(d, year / 100);
  d = Write2(d, year % 100);
  *d++ = '-';
  d = Write2(d, static_cast<unsigned>(c.month));
  *d++ = '-';
  d = Write2(d, static_cast<unsigned>(c.day));
  *d++ = 'T';
  d = Write2(d, static_cast<unsigned>(c.hour));
  *d++ = ':';
  d = Write2(d, static_cast<unsigned>(c.minute));
  *d++ = ':';
  Write2(d, static_cast<unsigned>(c.second));
}

}  // namespace

base::Result<TimeText> CheckTime(const base::Time& t) {
  constexpr std::int64_t kDay = 86400;
  if (t.offsetSeconds <= -kDay || t.offsetSeconds >= kDay) {
    return base::Fail("sink: time zone hour outside of range [0,23]");
  }
  std::int64_t secs = t.unixSeconds;
  std::uint32_t nanos = t.nanos;
  if (nanos >= 1000000000) {
    // Not a normalised Time: carry the whole seconds into unixSeconds.
    // Any seconds value this close to the int64 end is far out of range.
    if (secs > std::numeric_limits<std::int64_t>::max() - 5) {
      return base::Fail("sink: time year outside of range [0,9999]");
    }
    secs += nanos / 1000000000;
    nanos %= 1000000000;
  }
  // Records come in time order, so most share their second (and zone) with
  // the record before: its date and time of day, as written, are kept per
  // thread and reused.
  struct LastHead {
    std::int64_t secs;
    std::int32_t offsetSeconds;
    bool valid;
    bool inRange;  // a year from 0 to 9999
    char head[kTimeHead];
  };
  thread_local LastHead last{};
  if (!last.valid || last.secs != secs ||
      last.offsetSeconds != t.offsetSeconds) {
    const base::CivilTime civil =
        base::ToCivil(base::Time{secs, nanos, t.offsetSeconds});
    last.inRange = civil.year >= 0 && civil.year <= 9999;
    if (last.inRange) WriteHead(last.head, civil);
    last.secs = secs;
    last.offsetSeconds = t.offsetSeconds;
    last.valid = true;
  }
  if (!last.inRange) {
    return base::Fail("sink: time year outside of range [0,9999]");
  }
  TimeText tt;
  std::memcpy(tt.head, last.head, sizeof tt.head);
  tt.nanos = nanos;
  tt.offsetMinutes = t.offsetSeconds / 60;
  tt.utc = t.offsetSeconds == 0;
  return tt;
}

namespace {

// The eight digits of `v` (below 10^8) as byte values 0 to 9, the first
// digit in the lowest byte: two halves of four digits, then pairs, then
// single digits, split in all lanes at once.
inline std::uint64_t EightDigitValues(std::uint32_t v) {
  std::uint64_t y = (v / 10000) | (std::uint64_t{v % 10000} << 32);
  std::uint64_t q = ((y * 10486) >> 20) & 0x0000007F0000007FULL;  // / 100
  y = q | ((y - q * 100) << 16);
  q = ((y * 103) >> 10) & 0x000F000F000F000FULL;  // / 10
  return q | ((y - q * 10) << 8);
}

}  // namespace

char* WriteTime(char* d, const TimeText& t) {
  std::memcpy(d, t.head, sizeof t.head);
  d += sizeof t.head;
  if (t.nanos != 0) {
    // Nine digits without the trailing zeros (at least one digit stays).
    *d++ = '.';
    *d++ = static_cast<char>('0' + t.nanos / 100000000);
    const std::uint64_t rest = EightDigitValues(t.nanos % 100000000);
    const std::uint64_t digits = rest + 0x3030303030303030ULL;
    std::memcpy(d, &digits, 8);
    // The last digits are the highest bytes; zero ones are dropped.
    if (rest != 0) d += 8 - std::countl_zero(rest) / 8;
  }
  if (t.utc) {
    *d++ = 'Z';
  } else {
    std::int32_t m = t.offsetMinutes;
    *d++ = m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    d = Write2(d, static_cast<unsigned>(m / 60));
    *d++ = ':';
    d = Write2(d, static_cast<unsigned>(m % 60));
  }
  return d;
}

}  // namespace sorix::sink
