// ETW property-value readers (str, u32, clampU32); nothing here is JSON.
// They take text and 32-bit numbers out of the loosely typed values the
// capture facility delivers. None of these fails: what cannot be read gives
// empty text or 0. Pure functions, any thread.
#ifndef SORIX_AGENT_CMD_SORIX_JSONUTIL_H_
#define SORIX_AGENT_CMD_SORIX_JSONUTIL_H_

#include <cstdint>
#include <string_view>

#include "agent/internal/etw/record.h"

namespace sorix::cmd {

// The text of `v`; empty for a list value and for nullptr (property absent).
// The result points into `*v`: it is valid while the value lives and is not
// changed, so a megabyte script block is read without a copy.
std::string_view str(const etw::Value* v);

// The number `v` holds as text: "0x"/"0X" followed by a base-16 integer
// (only when the text is longer than 2 bytes), otherwise a base-10 integer,
// either with an optional leading '+' or '-' and nothing else. Parsed as a
// signed 64-bit integer and then narrowed by clampU32. Absent, list values,
// unparsable text and numbers outside the signed 64-bit range give 0.
std::uint32_t u32(const etw::Value* v);

// A negative n gives 4294967295; any other n its low 32 bits (4294967296
// gives 0, 4294967301 gives 5).
std::uint32_t clampU32(std::int64_t n);

}  // namespace sorix::cmd

#endif  // SORIX_AGENT_CMD_SORIX_JSONUTIL_H_
