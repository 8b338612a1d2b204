// The time of a JSON line in RFC 3339 form. Internal to the encoder: split
// into a check that can fail, run before the line is started, and a write
// that cannot.
#ifndef SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_TIME_H_
#define SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_TIME_H_

#include <cstddef>
#include <cstdint>

#include "agent/internal/base/error.h"
#include "agent/internal/base/time.h"

namespace sorix::sink {

// The date and time of day as written: "YYYY-MM-DDTHH:MM:SS".
constexpr std::size_t kTimeHead = 19;
// The longest time written: the head, nine fraction digits and an offset.
constexpr std::size_t kMaxTimeText = kTimeHead + 1 + 9 + 6;

// A time checked to fit the RFC 3339 form, broken into what is written.
struct TimeText {
  char head[kTimeHead];
  std::uint32_t nanos;
  std::int32_t offsetMinutes;  // signed, truncated toward zero
  bool utc;
};

// Fails for a year outside 0 to 9999 or a zone offset of 24 hours or more.
// Keeps the last second's date per thread: records come in time order.
base::Result<TimeText> CheckTime(const base::Time& t);

// Writes the time at `d` and returns the end; stores stay inside
// kMaxTimeText bytes.
char* WriteTime(char* d, const TimeText& t);

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_TIME_H_
