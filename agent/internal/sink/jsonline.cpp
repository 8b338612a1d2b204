#include "agent/internal/sink/jsonline.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/lanes.h"
#include "agent/internal/base/time.h"
#include "agent/internal/sink/jsonline_escape.h"

// How the line is built: the encoder first adds up an upper bound of the
// line's length (every text byte can grow to at most six bytes, "\u001b"),
// grows `out` once with resize_and_overwrite (no zero fill), writes through a
// raw pointer and trims to the bytes written. All checks that can fail (the
// time) run before `out` is touched, so a failed record leaves it unchanged.
//
// Text goes sixteen bytes at a time (thirty-two with AVX2, in the same way;
// see escape::Wide); script text is what makes lines long.
// Each block is stored to the output unconditionally and tested for bytes
// that need a closer look (a control byte, " & < > \, or any byte >= 0x80):
//  - a clean block is done;
//  - a block with ASCII escapes goes through a table byte by byte, without
//    branches: escapes come every few dozen bytes in scripts, and a branch
//    per escape would mispredict on most of them;
//  - a block with non-ASCII bytes is checked as a whole (a vector test for
//    two-byte characters, else a table-driven DFA) and then treated like an
//    ASCII block, non-ASCII bytes mapping to themselves;
//  - a block with invalid UTF-8 (or U+2028/U+2029) is copied up to its first
//    special byte, which is handled on its own; then the next block starts
//    there.
// The last 1 to 15 bytes (all of a short text) are read into one block with
// overlapping loads that stay inside the text: stored whole when clean,
// through the table when they hold ASCII escapes only, else byte by byte.
// Output stores may reach up to kSlack bytes beyond a text's own output,
// always inside the bound. The block code reads lanes as little-endian
// integers, as every target of the agent is.

namespace sorix::sink {
namespace {

using UChar = unsigned char;

static_assert(std::endian::native == std::endian::little,
              "the text blocks and the escape table assume little-endian");

// Room for everything in a line apart from its text and Data bytes: every
// key and punctuation mark of a record with all sub-records present (about
// 400 bytes), 14 numbers of up to 20 digits, the longest time (35 bytes),
// the line feed, and the slack for over-wide stores.
constexpr std::size_t kSlack = escape::kSlack;
constexpr std::size_t kFixedBound = 1024;
// The most bytes one text byte becomes: a control byte as \u00xx.
constexpr std::size_t kMaxEscapeGrowth = 6;

// ---- Escaping -------------------------------------------------------------

// What an ASCII byte becomes: up to six bytes of text in the low bytes of
// the entry (in memory order) and their count in the top byte, so that one
// 8-byte load and store write it. Bytes that need no escaping, and bytes
// >= 0x80 (only used once their UTF-8 is checked), map to themselves.
constexpr std::array<std::uint64_t, 256> MakeAsciiEscapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint64_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    char text[6] = {static_cast<char>(c)};
    int len = 1;
    auto set = [&](std::string_view e) {
      for (std::size_t i = 0; i < e.size(); ++i) text[i] = e[i];
      len = static_cast<int>(e.size());
    };
    switch (c) {
      case '"':
        set("\\\"");
        break;
      case '\\':
        set("\\\\");
        break;
      case '\b':
        set("\\b");
        break;
      case '\t':
        set("\\t");
        break;
      case '\n':
        set("\\n");
        break;
      case '\f':
        set("\\f");
        break;
      case '\r':
        set("\\r");
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          set(std::string_view(u, 6));
        }
    }
    std::uint64_t v = std::uint64_t(len) << 56;
    for (int i = 0; i < len; ++i) {
      v |= std::uint64_t(static_cast<unsigned char>(text[i])) << (8 * i);
    }
    t[c] = v;
  }
  return t;
}
constexpr std::array<std::uint64_t, 256> kAsciiEscapes = MakeAsciiEscapes();

// Writes the entry's text at `d` and returns the position after it.
inline char* PutAscii(char* d, UChar c) {
  const std::uint64_t e = kAsciiEscapes[c];
  std::memcpy(d, &e, 8);
  return d + (e >> 56);
}

using base::Block;
using base::Halves;
using base::SignedBlock;
using base::Split;

struct Cursor {
  const UChar* s;
  char* d;
};

inline bool IsCont(UChar c) { return (c & 0xC0) == 0x80; }

// `s` points at a byte >= 0x80. Copies the valid UTF-8 sequence starting
// there (escaping U+2028 and U+2029), or writes U+FFFD for that one byte.
Cursor PutNonASCII(const UChar* s, char* d, const UChar* end) {
  const UChar c = s[0];
  const std::ptrdiff_t n = end - s;
  if (c >= 0xC2 && c <= 0xDF) {
    if (n >= 2 && IsCont(s[1])) {
      std::memcpy(d, s, 2);
      return {s + 2, d + 2};
    }
  } else if (c >= 0xE0 && c <= 0xEF) {
    // E0 needs A0..BF next (no over-long form), ED needs 80..9F (no
    // surrogates).
    const UChar lo = c == 0xE0 ? 0xA0 : 0x80;
    const UChar hi = c == 0xED ? 0x9F : 0xBF;
    if (n >= 3 && s[1] >= lo && s[1] <= hi && IsCont(s[2])) {
      if (c == 0xE2 && s[1] == 0x80 && (s[2] == 0xA8 || s[2] == 0xA9)) {
        std::memcpy(d, s[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        return {s + 3, d + 6};
      }
      std::memcpy(d, s, 3);
      return {s + 3, d + 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs 90..BF next (no over-long form), F4 needs 80..8F (nothing
    // above U+10FFFF).
    const UChar lo = c == 0xF0 ? 0x90 : 0x80;
    const UChar hi = c == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && s[1] >= lo && s[1] <= hi && IsCont(s[2]) && IsCont(s[3])) {
      std::memcpy(d, s, 4);
      return {s + 4, d + 4};
    }
  }
  std::memcpy(d, "\xEF\xBF\xBD", 3);
  return {s + 1, d + 3};
}

// The character at `s`: an ASCII byte through the table, else as
// PutNonASCII writes it.
inline Cursor PutChar(const UChar* s, char* d, const UChar* end) {
  if (*s < 0x80) return {s + 1, PutAscii(d, *s)};
  return PutNonASCII(s, d, end);
}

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
#pragma GCC unroll 8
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

// The number of 0xFF lanes (without a popcount instruction, which the
// baseline x86-64 target lacks).
inline int Lanes(Halves h) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  return static_cast<int>((((h.first & kOnes) * kOnes) >> 56) +
                          (((h.second & kOnes) * kOnes) >> 56));
}

// Writes the 16 bytes at `s`, already stored at `d`, with the ASCII bytes
// marked in `escapes` (0xFF lanes) escaped and every other byte as it is,
// and returns the end of the output. A few escapes in a block, the usual
// case in scripts and command lines, cost a store of the run before each;
// a block dense with them goes byte by byte through the table.
[[gnu::always_inline]] inline char* PutCheckedBlock(const UChar* s, char* d,
                                                    Halves escapes) {
  if (!escapes.Any()) return d + 16;
  if (Lanes(escapes) > 2) {
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) d = PutAscii(d, s[k]);
    return d;
  }
  // The runs are copied 16 bytes at a time from a copy of the block padded
  // to 32 bytes, so no load reaches past the text.
  UChar block[32];
  std::memcpy(block, s, 16);
  std::memset(block + 16, 0, 16);
  int pos = 0;
  auto put = [&](std::uint64_t lanes, int base) {
    while (lanes != 0) {
      const int lane = std::countr_zero(lanes) >> 3;
      const int k = base + lane;
      std::memcpy(d, block + pos, 16);
      d = PutAscii(d + (k - pos), block[k]);
      pos = k + 1;
      lanes &= ~(std::uint64_t{0xFF} << (lane * 8));
    }
  };
  put(escapes.first, 0);
  put(escapes.second, 8);
  std::memcpy(d, block + pos, 16);
  return d + (16 - pos);
}

// 0xFF in the lanes of `x` that need a closer look: a control byte, " & < >
// \, or any byte >= 0x80 (signed, those are negative, so "< 0x20" finds
// them too).
inline SignedBlock NeedsLook(Block x) {
  const SignedBlock sx = reinterpret_cast<SignedBlock>(x);
  return (sx < 0x20) | (x == '"') | (x == '\\') | (x == '<') | (x == '>') |
         (x == '&');
}

// The n < 16 bytes at `s` in the low lanes of a block, the other lanes
// zero, read with overlapping loads that stay inside the n bytes.
inline Block LoadShort(const UChar* s, std::size_t n) {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  if (n >= 8) {
    std::memcpy(&lo, s, 8);
    if (n > 8) {
      std::memcpy(&hi, s + n - 8, 8);
      hi >>= (16 - n) * 8;
    }
  } else if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    lo = a | std::uint64_t{b} << ((n - 4) * 8);
  } else if (n > 0) {
    lo = std::uint64_t{s[0]} | std::uint64_t{s[n / 2]} << (n / 2 * 8) |
         std::uint64_t{s[n - 1]} << ((n - 1) * 8);
  }
  Block x;
  std::memcpy(&x, &lo, 8);
  std::memcpy(reinterpret_cast<char*>(&x) + 8, &hi, 8);
  return x;
}

constexpr SignedBlock kLaneIndex = {0, 1, 2,  3,  4,  5,  6,  7,
                                    8, 9, 10, 11, 12, 13, 14, 15};

// The last n < 16 bytes of a text (or all of a short one): a clean run is
// stored as one block, one with ASCII escapes only goes through the table;
// anything else goes byte by byte.
char* WriteTail(char* d, const UChar* s, const UChar* end) {
  const auto n = static_cast<std::size_t>(end - s);
  const Block x = LoadShort(s, n);
  const SignedBlock sx = reinterpret_cast<SignedBlock>(x);
  const SignedBlock live = kLaneIndex < static_cast<signed char>(n);
  const SignedBlock special = NeedsLook(x) & live;
  if (!Split(special).Any()) {
    std::memcpy(d, &x, 16);
    return d + n;
  }
  if (!Split(sx < 0).Any()) {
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

char* escape::Portable(char* d, std::string_view text) {
  const UChar* s = reinterpret_cast<const UChar*>(text.data());
  const UChar* const end = s + text.size();
  while (end - s >= 16) {
    Block x;
    std::memcpy(&x, s, 16);
    std::memcpy(d, &x, 16);
    const SignedBlock sx = reinterpret_cast<SignedBlock>(x);
    const SignedBlock high = sx < 0;
    const SignedBlock special = NeedsLook(x);
    if (!Split(special).Any()) {
      s += 16;
      d += 16;
      continue;
    }
    if (!Split(high).Any()) {
      d = PutCheckedBlock(s, d, Split(special));
      s += 16;
      continue;
    }
    // Non-ASCII text. When the block is valid UTF-8 (with nothing to escape
    // above ASCII), its non-ASCII bytes are copied as they are, the ASCII
    // ones as above. A character cut by the block's end is left for the next
    // block: its bytes were copied one for one, so step back over them.
    const Halves asciiEscapes = Split(special & ~high);
    if (end - s >= 17 && !IsCont(s[0])) {
      // Most non-Latin scripts (Cyrillic, Greek, Arabic, Hebrew, accented
      // Latin) are two-byte characters: the block is valid when every byte
      // >= 0x80 is a C2..DF lead or a continuation, and a byte is a lead
      // exactly when the next one is a continuation. The first byte was
      // checked above; lanes of `next` are the bytes one further on.
      Block next;
      std::memcpy(&next, s + 1, 16);
      const SignedBlock lead = (x >= 0xC2) & (x <= 0xDF);
      const SignedBlock cont = (x & 0xC0) == 0x80;
      const SignedBlock contNext = (next & 0xC0) == 0x80;
      if (!Split((lead ^ contNext) | (high & ~lead & ~cont)).Any()) {
        d = PutCheckedBlock(s, d, asciiEscapes);
        const int back = lead[15] & 1;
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
    const int k = Split(special).FirstIndex();
    const Cursor c = PutChar(s + k, d + k, end);
    s = c.s;
    d = c.d;
  }
  return s < end ? WriteTail(d, s, end) : d;
}

#if defined(__x86_64__)

// The same with AVX2, 32 bytes at a time, for processors that have it.
// Each block is stored unconditionally and tested as above. A block with
// non-ASCII bytes is checked as a whole by the nibble-table method of
// Keiser and Lemire, with the bytes before the block taken as ASCII (a
// block always starts where a character does); a character cut by the
// block's end is left for the next block. U+2028 and U+2029 count as
// invalid there, so the checked path never escapes a non-ASCII byte. What
// is left at the end (fewer than 32 bytes, or all of a short text) is read
// into one block with loads that stay inside the text.

#define SORIX_WIDE __attribute__((target("avx2,bmi,popcnt")))

namespace {

// The error flags of the method: each names a pair of bytes (the one
// before and the current one) that cannot occur in valid UTF-8.
constexpr std::uint8_t kTooShort = 1 << 0;      // lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation after one
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

SORIX_WIDE inline __m256i Table16(
    std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
    std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7,
    std::uint8_t b8, std::uint8_t b9, std::uint8_t b10, std::uint8_t b11,
    std::uint8_t b12, std::uint8_t b13, std::uint8_t b14, std::uint8_t b15) {
  return _mm256_setr_epi8(
      static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2),
      static_cast<char>(b3), static_cast<char>(b4), static_cast<char>(b5),
      static_cast<char>(b6), static_cast<char>(b7), static_cast<char>(b8),
      static_cast<char>(b9), static_cast<char>(b10), static_cast<char>(b11),
      static_cast<char>(b12), static_cast<char>(b13), static_cast<char>(b14),
      static_cast<char>(b15), static_cast<char>(b0), static_cast<char>(b1),
      static_cast<char>(b2), static_cast<char>(b3), static_cast<char>(b4),
      static_cast<char>(b5), static_cast<char>(b6), static_cast<char>(b7),
      static_cast<char>(b8), static_cast<char>(b9), static_cast<char>(b10),
      static_cast<char>(b11), static_cast<char>(b12), static_cast<char>(b13),
      static_cast<char>(b14), static_cast<char>(b15));
}

// Whether the 32 bytes `x`, read from a character's start, are valid UTF-8
// with no U+2028 or U+2029, a character cut by the end aside.
SORIX_WIDE inline bool ValidUTF8Block(__m256i x) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  // The bytes one, two and three lanes before each, zero before the block.
  const __m256i head = _mm256_permute2x128_si256(x, x, 0x08);
  const __m256i prev1 = _mm256_alignr_epi8(x, head, 15);
  const __m256i prev2 = _mm256_alignr_epi8(x, head, 14);
  const __m256i prev3 = _mm256_alignr_epi8(x, head, 13);

  const __m256i byte1High = _mm256_shuffle_epi8(
      Table16(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
              kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts,
              kTooShort | kOverlong2, kTooShort,
              kTooShort | kOverlong3 | kSurrogate,
              kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4));
  constexpr std::uint8_t kHigh = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte1Low = _mm256_shuffle_epi8(
      Table16(kCarry | kOverlong3 | kOverlong2 | kOverlong4,
              kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kHigh,
              kHigh, kHigh, kHigh, kHigh, kHigh, kHigh, kHigh,
              kHigh | kSurrogate, kHigh, kHigh),
      _mm256_and_si256(prev1, low4));
  const __m256i byte2High = _mm256_shuffle_epi8(
      Table16(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
              kTooShort, kTooShort,
              kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 |
                  kOverlong4,
              kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
              kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
              kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
              kTooShort, kTooShort, kTooShort, kTooShort),
      _mm256_and_si256(_mm256_srli_epi16(x, 4), low4));
  const __m256i special =
      _mm256_and_si256(_mm256_and_si256(byte1High, byte1Low), byte2High);
  // Third and fourth bytes of a character must be continuations, where the
  // tables alone see two continuations in a row.
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth =
      _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must23 =
      _mm256_and_si256(_mm256_or_si256(third, fourth),
                       _mm256_set1_epi8(static_cast<char>(0x80)));
  __m256i error = _mm256_xor_si256(must23, special);
  // E2 80 A8 and E2 80 A9, which JSON lines escape.
  const __m256i separator = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_cmpeq_epi8(prev2, _mm256_set1_epi8(static_cast<char>(0xE2))),
          _mm256_cmpeq_epi8(prev1, _mm256_set1_epi8(static_cast<char>(0x80)))),
      _mm256_cmpeq_epi8(
          _mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xFE))),
          _mm256_set1_epi8(static_cast<char>(0xA8))));
  error = _mm256_or_si256(error, separator);
  return _mm256_testz_si256(error, error) != 0;
}

// The bits of the lanes of `x` that need a closer look, as NeedsLook: a
// byte below 0x20 or above 0x7F, or one of " & < > \. Each byte's high and
// low nibbles pick a class mask from a table; the byte needs a look when the
// two share a bit (bit 0: any low nibble under a high nibble of 0, 1 or 8 to
// F; bit 1: 2 or 6 under 2; bit 2: C or E under 3; bit 3: C under 5).
SORIX_WIDE inline std::uint32_t NeedsLookMask(__m256i x) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i byHigh = _mm256_shuffle_epi8(
      Table16(1, 1, 2, 4, 0, 8, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
      _mm256_and_si256(_mm256_srli_epi16(x, 4), low4));
  const __m256i byLow =
      _mm256_shuffle_epi8(Table16(1, 1, 1 | 2, 1, 1, 1, 1 | 2, 1, 1, 1, 1, 1,
                                  1 | 4 | 8, 1, 1 | 4, 1),
                          _mm256_and_si256(x, low4));
  const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(byHigh, byLow),
                                         _mm256_setzero_si256());
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
}

// Writes the first `n` bytes of `x` (the rest zero), already stored at `d`,
// with the ASCII bytes whose bits are set in `escapes` escaped, as
// PutCheckedBlock does.
SORIX_WIDE inline char* PutCheckedBlock32(__m256i x, char* d,
                                          std::uint32_t escapes, int n) {
  if (escapes == 0) return d + n;
  alignas(32) UChar block[64];
  _mm256_store_si256(reinterpret_cast<__m256i*>(block), x);
  if (std::popcount(escapes) > 8) {
    for (int k = 0; k < n; ++k) d = PutAscii(d, block[k]);
    return d;
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(block + 32),
                     _mm256_setzero_si256());
  int pos = 0;
  do {
    const int k = std::countr_zero(escapes);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(d),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + pos)));
    d = PutAscii(d + (k - pos), block[k]);
    pos = k + 1;
    escapes &= escapes - 1;
  } while (escapes != 0);
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(d),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + pos)));
  return d + (n - pos);
}

// Byte j of this table is j for j < 16 and 0x80 after: sixteen bytes of it
// from offset o shift a block down by o lanes, zero filling.
constexpr std::array<UChar, 32> MakeShiftDown() {
  std::array<UChar, 32> t{};
  for (int j = 0; j < 32; ++j) t[j] = j < 16 ? static_cast<UChar>(j) : 0x80;
  return t;
}
constexpr std::array<UChar, 32> kShiftDown = MakeShiftDown();

// The n < 32 bytes at `s` in the low lanes, the others zero, read with
// loads that stay inside the n bytes.
SORIX_WIDE inline __m256i LoadShort32(const UChar* s, std::size_t n) {
  if (n < 16) {
    const Block x = LoadShort(s, n);
    __m128i lo;
    std::memcpy(&lo, &x, 16);
    return _mm256_inserti128_si256(_mm256_setzero_si256(), lo, 0);
  }
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // The last sixteen bytes, moved down to follow the first sixteen.
  const __m128i last =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
  const __m128i hi =
      _mm_shuffle_epi8(last, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                 kShiftDown.data() + (32 - n))));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

}  // namespace

SORIX_WIDE char* escape::Wide(char* d, std::string_view text) {
  const UChar* s = reinterpret_cast<const UChar*>(text.data());
  const UChar* const end = s + text.size();
  while (end - s >= 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), x);
    const std::uint32_t special = NeedsLookMask(x);
    if (special == 0) {
      s += 32;
      d += 32;
      continue;
    }
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(x));
    if (high == 0) {
      d = PutCheckedBlock32(x, d, special, 32);
      s += 32;
      continue;
    }
    if (ValidUTF8Block(x)) {
      d = PutCheckedBlock32(x, d, special & ~high, 32);
      // A character cut by the block's end: its bytes were copied one for
      // one, so step back over them.
      int back = 0;
      if (s[31] >= 0xC0) {
        back = 1;
      } else if (s[30] >= 0xE0) {
        back = 2;
      } else if (s[29] >= 0xF0) {
        back = 3;
      }
      s += 32 - back;
      d -= back;
      continue;
    }
    // Invalid UTF-8 or U+2028/U+2029 somewhere: copy up to the first byte
    // that needs a look and handle that one on its own.
    const int k = std::countr_zero(special);
    const Cursor c = PutChar(s + k, d + k, end);
    s = c.s;
    d = c.d;
  }
  // The last 1 to 31 bytes (all of a short text), as one block whose lanes
  // past the text are zero, so that a character cut by the text's end
  // fails the check. A block that fails goes byte by byte.
  const auto n = static_cast<std::size_t>(end - s);
  if (n == 0) return d;
  const __m256i x = LoadShort32(s, n);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), x);
  const std::uint32_t live = (std::uint32_t{1} << n) - 1;
  const std::uint32_t special = NeedsLookMask(x) & live;
  if (special == 0) return d + n;
  const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(x));
  const int count = static_cast<int>(n);
  if (high == 0) return PutCheckedBlock32(x, d, special, count);
  if (ValidUTF8Block(x)) {
    return PutCheckedBlock32(x, d, special & ~high, count);
  }
  while (s < end) {
    const Cursor c = PutChar(s, d, end);
    s = c.s;
    d = c.d;
  }
  return d;
}

bool escape::HaveWide() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("popcnt");
}

#else

char* escape::Wide(char* d, std::string_view text) { return Portable(d, text); }

bool escape::HaveWide() { return false; }

#endif

namespace {

using Escaper = char* (*)(char*, std::string_view);

// The escaper for this processor, chosen once.
Escaper ChosenEscaper() {
  static const Escaper escaper =
      escape::HaveWide() ? escape::Wide : escape::Portable;
  return escaper;
}

// ---- Base64 ---------------------------------------------------------------

char* WriteBase64(char* d, const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::uint8_t* s = data.data();
  std::size_t n = data.size();
  for (; n >= 3; n -= 3, s += 3) {
    const std::uint32_t v = (std::uint32_t{s[0]} << 16) |
                            (std::uint32_t{s[1]} << 8) | std::uint32_t{s[2]};
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = kAlphabet[(v >> 6) & 63];
    d[3] = kAlphabet[v & 63];
    d += 4;
  }
  if (n > 0) {
    const std::uint32_t v =
        (std::uint32_t{s[0]} << 16) | (n == 2 ? std::uint32_t{s[1]} << 8 : 0);
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    d[3] = '=';
    d += 4;
  }
  return d;
}

// ---- Time -----------------------------------------------------------------

// A time checked to fit the RFC 3339 form, broken into what is written.
// The date and time of day as written: "YYYY-MM-DDTHH:MM:SS".
constexpr std::size_t kTimeHead = 19;

struct TimeText {
  char head[kTimeHead];
  std::uint32_t nanos;
  std::int32_t offsetMinutes;  // signed, truncated toward zero
  bool utc;
};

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

// ---- The record -----------------------------------------------------------

std::size_t TextBound(std::string_view s) {
  return s.size() * kMaxEscapeGrowth;
}

std::size_t LineBound(const event::Event& ev) {
  std::size_t n = kFixedBound + kSlack + TextBound(ev.Kind) +
                  TextBound(ev.Host) + TextBound(ev.SessionID);
  if (ev.Process) n += TextBound(ev.Process->Comm);
  if (ev.Exec) {
    n += TextBound(ev.Exec->Filename);
    if (ev.Exec->Args) {
      for (const std::string& a : *ev.Exec->Args) n += TextBound(a) + 3;
    }
  }
  if (ev.Connect) {
    n += TextBound(ev.Connect->Proto) + TextBound(ev.Connect->SrcIP) +
         TextBound(ev.Connect->DstIP);
  }
  if (ev.DNS) n += TextBound(ev.DNS->QName) + TextBound(ev.DNS->QType);
  if (ev.Command) {
    n += TextBound(ev.Command->Line) + TextBound(ev.Command->TTY);
  }
  if (ev.File) n += TextBound(ev.File->Op) + TextBound(ev.File->Path);
  if (ev.TLS) {
    n += TextBound(ev.TLS->Dir);
    if (ev.TLS->Data) n += (ev.TLS->Data->size() + 2) / 3 * 4;
  }
  if (ev.Login) {
    n += TextBound(ev.Login->Method) + TextBound(ev.Login->User) +
         TextBound(ev.Login->SourceIP) + TextBound(ev.Login->Conn);
  }
  return n;
}

// Writes through a raw pointer into room the caller has made.
class Writer {
 public:
  Writer(char* p, Escaper escape) : p_(p), escape_(escape) {}
  char* pos() const { return p_; }

  // A constant piece of the line: keys and punctuation.
  template <std::size_t N>
  void Lit(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  void Raw(char c) { *p_++ = c; }
  void Text(std::string_view s) { p_ = escape_(p_, s); }
  // Text that is escaped already, such as an earlier part of this line.
  void Escaped(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Uint(std::uint64_t v) { p_ = std::to_chars(p_, p_ + 20, v).ptr; }
  void Bool(bool b) {
    if (b) {
      Lit("true");
    } else {
      Lit("false");
    }
  }
  void Time(const TimeText& t) { p_ = WriteTime(p_, t); }
  void Base64(const std::vector<std::uint8_t>& data) {
    p_ = WriteBase64(p_, data);
  }

 private:
  char* p_;
  Escaper escape_;
};

void WriteProcess(Writer& w, const event::Process& p) {
  w.Lit(",\"process\":{\"pid\":");
  w.Uint(p.PID);
  w.Lit(",\"ppid\":");
  w.Uint(p.PPID);
  w.Lit(",\"uid\":");
  w.Uint(p.UID);
  if (p.GID != 0) {
    w.Lit(",\"gid\":");
    w.Uint(p.GID);
  }
  w.Lit(",\"comm\":\"");
  w.Text(p.Comm);
  w.Raw('"');
  if (p.SID != 0) {
    w.Lit(",\"sid\":");
    w.Uint(p.SID);
  }
  if (p.LoginUID) {
    w.Lit(",\"login_uid\":");
    w.Uint(*p.LoginUID);
  }
  w.Raw('}');
}

void WriteExec(Writer& w, const event::Exec& e) {
  w.Lit(",\"exec\":{\"filename\":\"");
  const char* const filename = w.pos();
  w.Text(e.Filename);
  const std::string_view escapedFilename(
      filename, static_cast<std::size_t>(w.pos() - filename));
  w.Lit("\",\"args\":");
  if (!e.Args) {
    w.Lit("null");
  } else {
    w.Raw('[');
    bool first = true;
    for (const std::string& a : *e.Args) {
      if (!first) w.Raw(',');
      first = false;
      w.Raw('"');
      // The program's own path usually comes again as its first argument:
      // its escaped form is already in the line.
      if (a == e.Filename) {
        w.Escaped(escapedFilename);
      } else {
        w.Text(a);
      }
      w.Raw('"');
    }
    w.Raw(']');
  }
  if (e.Truncated) w.Lit(",\"truncated\":true");
  w.Raw('}');
}

void WriteConnect(Writer& w, const event::Connect& c) {
  w.Lit(",\"connect\":{\"proto\":\"");
  w.Text(c.Proto);
  w.Raw('"');
  if (!c.SrcIP.empty()) {
    w.Lit(",\"src_ip\":\"");
    w.Text(c.SrcIP);
    w.Raw('"');
  }
  if (c.SrcPort != 0) {
    w.Lit(",\"src_port\":");
    w.Uint(c.SrcPort);
  }
  w.Lit(",\"dst_ip\":\"");
  w.Text(c.DstIP);
  w.Lit("\",\"dst_port\":");
  w.Uint(c.DstPort);
  w.Raw('}');
}

void WriteDNS(Writer& w, const event::DNS& d) {
  w.Lit(",\"dns\":{\"qname\":\"");
  w.Text(d.QName);
  w.Raw('"');
  if (!d.QType.empty()) {
    w.Lit(",\"qtype\":\"");
    w.Text(d.QType);
    w.Raw('"');
  }
  w.Raw('}');
}

void WriteCommand(Writer& w, const event::Command& c) {
  w.Lit(",\"command\":{\"line\":\"");
  w.Text(c.Line);
  w.Raw('"');
  if (!c.TTY.empty()) {
    w.Lit(",\"tty\":\"");
    w.Text(c.TTY);
    w.Raw('"');
  }
  w.Raw('}');
}

void WriteFile(Writer& w, const event::File& f) {
  w.Lit(",\"file\":{\"op\":\"");
  w.Text(f.Op);
  w.Lit("\",\"path\":\"");
  w.Text(f.Path);
  w.Lit("\"}");
}

void WriteTLS(Writer& w, const event::TLS& t) {
  w.Lit(",\"tls\":{\"dir\":\"");
  w.Text(t.Dir);
  w.Lit("\",\"data\":");
  if (!t.Data) {
    w.Lit("null");
  } else {
    w.Raw('"');
    w.Base64(*t.Data);
    w.Raw('"');
  }
  w.Raw('}');
}

void WriteLogin(Writer& w, const event::Login& l) {
  w.Lit(",\"login\":{");
  // "success" is always written, so every optional member before it can
  // carry its own trailing comma.
  if (!l.Method.empty()) {
    w.Lit("\"method\":\"");
    w.Text(l.Method);
    w.Lit("\",");
  }
  if (!l.User.empty()) {
    w.Lit("\"user\":\"");
    w.Text(l.User);
    w.Lit("\",");
  }
  if (!l.SourceIP.empty()) {
    w.Lit("\"source_ip\":\"");
    w.Text(l.SourceIP);
    w.Lit("\",");
  }
  if (!l.Conn.empty()) {
    w.Lit("\"conn\":\"");
    w.Text(l.Conn);
    w.Lit("\",");
  }
  w.Lit("\"success\":");
  w.Bool(l.Success);
  w.Raw('}');
}

char* WriteLine(char* d, const event::Event& ev, const TimeText& time,
                Escaper escape) {
  Writer w(d, escape);
  w.Lit("{\"kind\":\"");
  w.Text(ev.Kind);
  w.Lit("\",\"time\":\"");
  w.Time(time);
  w.Lit("\",\"host\":\"");
  w.Text(ev.Host);
  w.Lit("\",\"boot_ns\":");
  w.Uint(ev.BootNanos);
  if (!ev.SessionID.empty()) {
    w.Lit(",\"session_id\":\"");
    w.Text(ev.SessionID);
    w.Raw('"');
  }
  if (ev.Process) WriteProcess(w, *ev.Process);
  if (ev.Exec) WriteExec(w, *ev.Exec);
  if (ev.Connect) WriteConnect(w, *ev.Connect);
  if (ev.DNS) WriteDNS(w, *ev.DNS);
  if (ev.Command) WriteCommand(w, *ev.Command);
  if (ev.File) WriteFile(w, *ev.File);
  if (ev.TLS) WriteTLS(w, *ev.TLS);
  if (ev.Login) WriteLogin(w, *ev.Login);
  w.Lit("}\n");
  return w.pos();
}

}  // namespace

base::Result<void> AppendJSONLine(std::string& out, const event::Event& ev) {
  auto time = CheckTime(ev.Time);
  if (!time) return base::Fail(std::move(time).error());
  const std::size_t old = out.size();
  const Escaper escape = ChosenEscaper();
  out.resize_and_overwrite(old + LineBound(ev), [&](char* p, std::size_t n) {
    const auto size =
        static_cast<std::size_t>(WriteLine(p + old, ev, *time, escape) - p);
    // Stores may run kSlack bytes past the end of what was written.
    assert(size + kSlack <= n);
    (void)n;
    return size;
  });
  return {};
}

}  // namespace sorix::sink
