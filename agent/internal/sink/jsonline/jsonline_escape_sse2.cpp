// The vector kernel of the JSON line's text escaping: SSE2, sixteen bytes
// at a time, on x86 (SSE2 is part of every x86-64 target, so no check of
// the processor is needed). On other targets Vector is Scalar. The kernel
// must write exactly what escape::Scalar writes; the tests and the fuzz
// target hold the two against each other.
//
// Each block is stored to the output unconditionally and tested for bytes
// that need a closer look (a control byte, " & < > \, or any byte >= 0x80):
//  - a clean block is done;
//  - a block with ASCII escapes is written as runs between the escapes, or,
//    dense with them, byte by byte through the table;
//  - a block with non-ASCII bytes is checked as a whole (a vector test for
//    two-byte characters, else a table-driven DFA) and then treated like an
//    ASCII block, non-ASCII bytes mapping to themselves;
//  - a block with invalid UTF-8 (or U+2028/U+2029) is copied up to its first
//    special byte, which is handled on its own; then the next block starts
//    there.
// The last 1 to 15 bytes (all of a short text) are read into one block with
// overlapping loads that stay inside the text: stored whole when clean,
// through the table when they hold ASCII escapes only, else character by
// character. Output stores may reach up to kSlack bytes beyond a text's own
// output. Lane masks are read as little-endian integers, as every target of
// the agent is.
#include "agent/internal/base/compiler.h"
#include "agent/internal/sink/jsonline/jsonline_escape.h"

#if SORIX_HAVE_SSE2

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "agent/internal/sink/jsonline/jsonline_char.h"

namespace sorix::sink {
namespace {

using escape::Cursor;
using escape::IsCont;
using escape::PutAscii;
using escape::PutChar;
using escape::UChar;

static_assert(std::endian::native == std::endian::little,
              "lane masks are read as little-endian integers");

// UTF-8 checking for blocks with non-ASCII bytes, as a shift DFA: the state
// is a bit offset (six bits per state) and kUTF8Rows[byte] holds, at each
// state's offset, the offset of the next state. One load and one shift per
// byte, with no branches. The DFA also sends U+2028 and U+2029 to kReject,
// so that the checked path never has to escape a non-ASCII character.
//
// Eleven states need 66 bits; the last one, kCont1 at bit 60, has four bits
// only, which suffices because it only ever goes to kReject (0) or kAccept
// (6). UTF8StatesFit checks that nothing is cut off.
enum UTF8State : int {
  kReject,     // invalid, or a character to escape; stays here
  kAccept,     // between characters
  kCont2,      // two more continuation bytes (80..BF)
  kCont3,      // three more
  kAfterE0,    // A0..BF, then kCont1 (no over-long form)
  kAfterE2,    // 80 goes to kAfterE280, 81..BF to kCont1
  kAfterE280,  // A8 and A9 (U+2028, U+2029) reject, other 80..BF accept
  kAfterED,    // 80..9F, then kCont1 (no surrogates)
  kAfterF0,    // 90..BF, then kCont2 (no over-long form)
  kAfterF4,    // 80..8F, then kCont2 (nothing above U+10FFFF)
  kCont1,      // one more continuation byte
  kStateCount,
};

constexpr int UTF8Next(int state, int b) {
  const bool cont = b >= 0x80 && b <= 0xBF;
  switch (state) {
    case kAccept:
      if (b < 0x80) return kAccept;
      if (b >= 0xC2 && b <= 0xDF) return kCont1;
      if (b == 0xE0) return kAfterE0;
      if (b == 0xE2) return kAfterE2;
      if (b == 0xED) return kAfterED;
      if (b >= 0xE1 && b <= 0xEF) return kCont2;
      if (b == 0xF0) return kAfterF0;
      if (b >= 0xF1 && b <= 0xF3) return kCont3;
      if (b == 0xF4) return kAfterF4;
      return kReject;
    case kCont1:
      return cont ? kAccept : kReject;
    case kCont2:
      return cont ? kCont1 : kReject;
    case kCont3:
      return cont ? kCont2 : kReject;
    case kAfterE0:
      return b >= 0xA0 && b <= 0xBF ? kCont1 : kReject;
    case kAfterE2:
      return b == 0x80 ? kAfterE280 : cont ? kCont1 : kReject;
    case kAfterE280:
      return b == 0xA8 || b == 0xA9 ? kReject : cont ? kAccept : kReject;
    case kAfterED:
      return b >= 0x80 && b <= 0x9F ? kCont1 : kReject;
    case kAfterF0:
      return b >= 0x90 && b <= 0xBF ? kCont2 : kReject;
    case kAfterF4:
      return b >= 0x80 && b <= 0x8F ? kCont2 : kReject;
    default:
      return kReject;
  }
}

constexpr int kStateBits = 6;

constexpr bool UTF8StatesFit() {
  for (int b = 0; b < 256; ++b) {
    for (int st = 0; st < kStateCount; ++st) {
      const auto next = std::uint64_t(UTF8Next(st, b) * kStateBits);
      const int shift = st * kStateBits;
      if (shift >= 64 || (next << shift) >> shift != next) return false;
    }
  }
  return true;
}
static_assert(UTF8StatesFit());

constexpr std::array<std::uint64_t, 256> MakeUTF8Rows() {
  std::array<std::uint64_t, 256> rows{};
  for (int b = 0; b < 256; ++b) {
    for (int st = 0; st < kStateCount; ++st) {
      rows[b] |= std::uint64_t(UTF8Next(st, b) * kStateBits)
                 << (st * kStateBits);
    }
  }
  return rows;
}
constexpr std::array<std::uint64_t, 256> kUTF8Rows = MakeUTF8Rows();

inline std::uint64_t RunUTF8(std::uint64_t st, const UChar* s, int n) {
  SORIX_UNROLL(8)
  for (int k = 0; k < n; ++k) st = kUTF8Rows[s[k]] >> (st & 63);
  return st & 63;
}

// Runs the DFA over the 16 bytes at `s` from kAccept and gives the final
// state. The shifts form one dependency chain per byte; to halve its length
// the block is split where a character starts, among bytes 8 to 11 (a
// character has at most three continuation bytes), and both parts run from
// kAccept side by side.
inline int CheckUTF8Block(const UChar* s) {
  int mid = 8;
  while (mid < 12 && IsCont(s[mid])) ++mid;
  if (mid == 12) return kReject;
  const std::uint64_t first = RunUTF8(kAccept * kStateBits, s, mid);
  const std::uint64_t second = RunUTF8(kAccept * kStateBits, s + mid, 16 - mid);
  if (first != kAccept * kStateBits) return kReject;
  return static_cast<int>(second) / kStateBits;
}

// One bit per lane of a comparison's result, lane 0 in bit 0.
SORIX_ALWAYS_INLINE std::uint32_t Mask(__m128i lanes) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(lanes));
}

SORIX_ALWAYS_INLINE __m128i Load(const UChar* s) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
}

SORIX_ALWAYS_INLINE void Store(char* d, __m128i x) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
}

// Writes the 16 bytes at `s`, already stored at `d`, with the ASCII bytes
// whose bits are set in `escapes` escaped and every other byte as it is,
// and returns the end of the output. A few escapes in a block, the usual
// case in scripts and command lines, cost a store of the run before each;
// a block dense with them goes byte by byte through the table.
SORIX_ALWAYS_INLINE char* PutCheckedBlock(const UChar* s, char* d,
                                          std::uint32_t escapes) {
  if (escapes == 0) return d + 16;
  // More than two escapes: two set bits cleared leave some.
  const std::uint32_t rest = escapes & (escapes - 1);
  if ((rest & (rest - 1)) != 0) {
    SORIX_UNROLL(16)
    for (int k = 0; k < 16; ++k) d = PutAscii(d, s[k]);
    return d;
  }
  // The runs are copied 16 bytes at a time from a copy of the block padded
  // to 32 bytes, so no load reaches past the text.
  UChar block[32];
  std::memcpy(block, s, 16);
  std::memset(block + 16, 0, 16);
  int pos = 0;
  do {
    const int k = std::countr_zero(escapes);
    std::memcpy(d, block + pos, 16);
    d = PutAscii(d + (k - pos), block[k]);
    pos = k + 1;
    escapes &= escapes - 1;
  } while (escapes != 0);
  std::memcpy(d, block + pos, 16);
  return d + (16 - pos);
}

// The lanes of `x` that need a closer look: a control byte, " & < > \, or
// any byte >= 0x80 (as signed bytes those are negative, so "< 0x20" finds
// them too). " (22) and & (26) differ in one bit, as do < (3C) and > (3E).
SORIX_ALWAYS_INLINE std::uint32_t NeedsLook(__m128i x) {
  const __m128i control = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  const __m128i quoteAmp =
      _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i angle =
      _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  return Mask(_mm_or_si128(_mm_or_si128(control, quoteAmp),
                           _mm_or_si128(angle, backslash)));
}

// The n < 16 bytes at `s` in the low lanes of a block, the other lanes
// zero, read with overlapping loads that stay inside the n bytes.
SORIX_ALWAYS_INLINE __m128i LoadShort(const UChar* s, std::size_t n) {
  std::uint64_t lanes[2] = {0, 0};
  if (n >= 8) {
    std::memcpy(&lanes[0], s, 8);
    if (n > 8) {
      std::memcpy(&lanes[1], s + n - 8, 8);
      lanes[1] >>= (16 - n) * 8;
    }
  } else if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    lanes[0] = a | std::uint64_t{b} << ((n - 4) * 8);
  } else if (n > 0) {
    lanes[0] = std::uint64_t{s[0]} | std::uint64_t{s[n / 2]} << (n / 2 * 8) |
               std::uint64_t{s[n - 1]} << ((n - 1) * 8);
  }
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
}

// The last n < 16 bytes of a text (or all of a short one): a clean run is
// stored as one block, one with ASCII escapes only goes through the table;
// anything else goes character by character.
char* WriteTail(char* d, const UChar* s, const UChar* end) {
  const auto n = static_cast<std::size_t>(end - s);
  const __m128i x = LoadShort(s, n);
  const std::uint32_t live = (std::uint32_t{1} << n) - 1;
  if ((NeedsLook(x) & live) == 0) {
    Store(d, x);
    return d + n;
  }
  // Lanes past the text are zero, so only the text's own bytes can be high.
  if (Mask(x) == 0) {
    for (std::size_t k = 0; k < n; ++k) d = PutAscii(d, s[k]);
    return d;
  }
  while (s < end) {
    const Cursor c = PutChar(s, d, end);
    s = c.s;
    d = c.d;
  }
  return d;
}

}  // namespace

char* escape::Vector(char* d, std::string_view text) {
  const UChar* s = reinterpret_cast<const UChar*>(text.data());
  const UChar* const end = s + text.size();
  while (end - s >= 16) {
    const __m128i x = Load(s);
    Store(d, x);
    const std::uint32_t special = NeedsLook(x);
    if (special == 0) {
      s += 16;
      d += 16;
      continue;
    }
    const std::uint32_t high = Mask(x);
    if (high == 0) {
      d = PutCheckedBlock(s, d, special);
      s += 16;
      continue;
    }
    // Non-ASCII text. When the block is valid UTF-8 (with nothing to escape
    // above ASCII), its non-ASCII bytes are copied as they are, the ASCII
    // ones as above. A character cut by the block's end is left for the next
    // block: its bytes were copied one for one, so step back over them.
    const std::uint32_t asciiEscapes = special & ~high;
    if (end - s >= 17 && !IsCont(s[0])) {
      // Most non-Latin scripts (Cyrillic, Greek, Arabic, Hebrew, accented
      // Latin) are two-byte characters: the block is valid when every byte
      // >= 0x80 is a C2..DF lead or a continuation, and a byte is a lead
      // exactly when the next one is a continuation. The first byte was
      // checked above. As signed bytes, C2..DF are -62..-33 and
      // continuations (80..BF) are below -64.
      const __m128i next = Load(s + 1);
      const std::uint32_t lead =
          Mask(_mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-63)),
                             _mm_cmplt_epi8(x, _mm_set1_epi8(-32))));
      const std::uint32_t cont = Mask(_mm_cmplt_epi8(x, _mm_set1_epi8(-64)));
      const std::uint32_t contNext =
          Mask(_mm_cmplt_epi8(next, _mm_set1_epi8(-64)));
      if (((lead ^ contNext) | (high & ~lead & ~cont)) == 0) {
        d = PutCheckedBlock(s, d, asciiEscapes);
        const int back = static_cast<int>(lead >> 15);
        s += 16 - back;
        d -= back;
        continue;
      }
    }
    if (const int st = CheckUTF8Block(s); st != kReject) {
      d = PutCheckedBlock(s, d, asciiEscapes);
      s += 16;
      if (st != kAccept) {
        int back = 1;
        while (IsCont(s[-back])) ++back;
        s -= back;
        d -= back;
      }
      continue;
    }
    // Invalid UTF-8 or U+2028/U+2029 somewhere: copy up to the first byte
    // that needs a look and handle that one on its own.
    const int k = std::countr_zero(special);
    const Cursor c = PutChar(s + k, d + k, end);
    s = c.s;
    d = c.d;
  }
  return s < end ? WriteTail(d, s, end) : d;
}

bool escape::HaveVector() { return true; }

}  // namespace sorix::sink

#else  // !SORIX_HAVE_SSE2

namespace sorix::sink {

char* escape::Vector(char* d, std::string_view text) { return Scalar(d, text); }

bool escape::HaveVector() { return false; }

}  // namespace sorix::sink

#endif  // SORIX_HAVE_SSE2
