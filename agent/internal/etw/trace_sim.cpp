#include "agent/internal/etw/trace_sim.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "agent/internal/base/lanes.h"
#include "agent/internal/base/time.h"

namespace sorix::etw {
namespace {

using nlohmann::json;

// A value quoted for an error text. The parser has checked the UTF-8 of
// every string, so replacing bad bytes never happens in practice; it only
// keeps dump() from throwing.
std::string Quote(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Error FieldError(std::string_view field, std::string_view what) {
  std::string msg = "\"";
  msg.append(field).append("\": ").append(what);
  return base::Error(std::move(msg));
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char a, char b = 0) {
  if (pos >= s.size() || (s[pos] != a && (b == 0 || s[pos] != b))) {
    return false;
  }
  ++pos;
  return true;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The date and time of day that open an RFC 3339 time, YYYY-MM-DDTHH:MM:SS,
// as seconds since the epoch read as UTC; nullopt when they are not valid.
constexpr std::size_t kRfc3339Head = 19;

std::optional<std::int64_t> ParseRfc3339Head(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, day) || !Expect(s, pos, 'T', 't') ||
      !Digits(s, pos, 2, hour) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, minute) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return base::FromCivil(year, month, day, hour, minute, second);
}

// How many of the eight bytes in `v` (the first in its low byte) are
// decimal digits before the first that is not.
std::size_t EightDigitsLead(std::uint64_t v) {
  // A byte is a digit when its high half is 3 and stays 3 with 6 added. A
  // carry out of a byte only reaches the bytes after it, and only from a
  // byte that is not a digit.
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0;
  constexpr std::uint64_t kThrees = 0x3030303030303030;
  const std::uint64_t other =
      ((v & kHigh) ^ kThrees) | (((v + 0x0606060606060606) & kHigh) ^ kThrees);
  return other == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(other)) / 8;
}

// The number the eight digits in `v` write, the first in its low byte.
std::uint32_t EightDigits(std::uint64_t v) {
  v = ((v & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  return static_cast<std::uint32_t>(
      ((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32);
}

// What follows the head: [.F{1,9}](Z|+HH:MM|-HH:MM), applied to `head`.
std::optional<base::Time> ParseRfc3339Tail(std::string_view s,
                                           std::int64_t head) {
  std::size_t pos = kRfc3339Head;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::size_t n = 0;  // digits read
    if (s.size() - first >= 8) {
      // Eight bytes at once: the digits among them up to the first other
      // byte, the rest taken as zeros.
      std::uint64_t v;
      std::memcpy(&v, s.data() + first, 8);
      n = EightDigitsLead(v);
      if (n < 8) {
        if (n == 0) return std::nullopt;
        const std::uint64_t kept = (std::uint64_t{1} << (8 * n)) - 1;
        v = (v & kept) | (0x3030303030303030 & ~kept);
        nanos = EightDigits(v) * 10;
        pos += n;
      } else {
        nanos = EightDigits(v);
        pos += 8;
      }
    }
    if (n == 8 || s.size() - first < 8) {
      // One digit at a time, on from what was read.
      const std::size_t stop = std::min(s.size(), first + 10);
      for (; pos < stop && static_cast<unsigned char>(s[pos] - '0') < 10;
           ++pos) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      }
      n = pos - first;
      if (n == 0 || n > 9) return std::nullopt;
      static constexpr std::uint32_t kScale[] = {
          0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
      nanos *= kScale[n];
    }
  }
  int offset = 0;
  if (Expect(s, pos, 'Z', 'z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') ||
        !Digits(s, pos, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  base::Time t;
  t.unixSeconds = head - offset;
  t.nanos = nanos;
  return t;
}

// RFC 3339: YYYY-MM-DDTHH:MM:SS[.F{1,9}](Z|+HH:MM|-HH:MM). The instant is
// kept in UTC, as an ETW header timestamp is.
std::optional<base::Time> ParseRfc3339(std::string_view s) {
  const auto head = ParseRfc3339Head(s);
  if (!head) return std::nullopt;
  return ParseRfc3339Tail(s, *head);
}

// A required or optional unsigned field that must fit `T`.
template <typename T>
base::Result<T> Unsigned(const json& v, std::string_view field) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  } else if (!v.is_number_integer()) {
    return base::Fail(FieldError(field, "not an integer: " + Quote(v)));
  }
  return base::Fail(FieldError(
      field, Quote(v) + " does not fit in " +
                 std::to_string(std::numeric_limits<T>::digits) + " bits"));
}

// Strings are moved out of `doc`, which the caller throws away afterwards.
base::Result<std::optional<PropertyMap>> Properties(json& doc,
                                                    const char* field) {
  auto it = doc.find(field);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    return base::Fail(FieldError(field, "not an object"));
  }
  PropertyMap map;
  for (auto& [name, v] : it->get_ref<json::object_t&>()) {
    const auto bad = [&] {
      return base::Fail(FieldError(
          field, "property \"" + name +
                     "\" is not a text, a list of texts or a list of "
                     "objects of texts"));
    };
    if (v.is_string()) {
      map.emplace(name, std::move(v.get_ref<std::string&>()));
      continue;
    }
    if (!v.is_array()) return bad();
    if (v.empty() || v.front().is_string()) {
      TextList list;
      list.reserve(v.size());
      for (auto& e : v) {
        if (!e.is_string()) return bad();
        list.push_back(std::move(e.get_ref<std::string&>()));
      }
      map.emplace(name, std::move(list));
      continue;
    }
    StructList list;
    list.reserve(v.size());
    for (auto& e : v) {
      if (!e.is_object()) return bad();
      auto& fields = list.emplace_back();
      for (auto& [k, fv] : e.get_ref<json::object_t&>()) {
        if (!fv.is_string()) return bad();
        fields.emplace(k, std::move(fv.get_ref<std::string&>()));
      }
    }
    map.emplace(name, std::move(list));
  }
  return map;
}

// ---- The quick reader ------------------------------------------------------
//
// Reads the shape that recorders write: an object with "provider", "id",
// "pid", "time" and the two property maps, whose properties are texts or
// lists of texts, with other keys holding any JSON value. It builds the
// record straight from the bytes, with no document in between. Anything it
// does not take (an error of any kind, a duplicate key, structured
// properties, a number it would have to think about) makes it give up, and
// the full reader decides; so where it gives a record, that record is the
// one the full reader gives.

using UChar = unsigned char;

// Plain text is scanned sixteen bytes at a time, to find its end.
using base::Block;
using base::SignedBlock;

// The lanes of `x` that need a look in a JSON text: a quote, a backslash, a
// control or a non-ASCII byte. With bit 1 flipped, a quote (0x22) becomes
// 0x20 and the controls stay below it; signed, bytes >= 0x80 are negative:
// so one "< 0x21" finds all but the backslash.
SignedBlock NeedsLook(Block x) {
  return (reinterpret_cast<SignedBlock>(x ^ 0x02) < 0x21) | (x == '\\');
}

using base::Halves;
using base::Split;

// What each one-letter escape stands for, by the letter after the
// backslash; 0 for the rest (\u and anything invalid).
constexpr std::array<char, 256> MakeOneLetterEscapes() {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
constexpr std::array<char, 256> kOneLetterEscapes = MakeOneLetterEscapes();

// Nesting of skipped values the quick reader follows before it gives up.
constexpr int kMaxSkipDepth = 64;

bool IsJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsCont(UChar c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at `p` (whose first byte is
// at least 0x80), or 0: no over-long forms, no surrogates, nothing above
// U+10FFFF, as the JSON parser demands.
std::size_t UTF8Length(const UChar* p, const UChar* end) {
  const UChar c = p[0];
  const std::ptrdiff_t n = end - p;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && IsCont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const UChar lo = c == 0xE0 ? 0xA0 : 0x80;
    const UChar hi = c == 0xED ? 0x9F : 0xBF;
    return n >= 3 && p[1] >= lo && p[1] <= hi && IsCont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const UChar lo = c == 0xF0 ? 0x90 : 0x80;
    const UChar hi = c == 0xF4 ? 0x8F : 0xBF;
    return n >= 4 && p[1] >= lo && p[1] <= hi && IsCont(p[2]) && IsCont(p[3])
               ? 4
               : 0;
  }
  return 0;
}

// The lanes of `m` moved up by N (lane i to lane i + N), with 0 below.
template <int N>
SignedBlock ShiftUp(SignedBlock m) {
  const SignedBlock zero{};
  return __builtin_shufflevector(
      zero, m, 16 - N, 17 - N, 18 - N, 19 - N, 20 - N, 21 - N, 22 - N, 23 - N,
      24 - N, 25 - N, 26 - N, 27 - N, 28 - N, 29 - N, 30 - N, 31 - N);
}

// Checks the sixteen bytes at `s`, which starts a character and has at
// least one more byte after them in the line: true when every character that
// starts among them is well formed as UTF8Length has it, except one cut by the
// end of the sixteen, whose bytes among them `back` gives (0 to 3); that
// one is checked with the bytes after it. Non-ASCII text is mostly runs of
// characters that pass, at a cost per block rather than per character.
bool CheckUTF8Block(const UChar* s, int& back) {
  Block x, next;
  std::memcpy(&x, s, 16);
  std::memcpy(&next, s + 1, 16);
  // As signed bytes: 0x80..0xBF are -128..-65, 0xC2..0xDF -62..-33,
  // 0xE0..0xEF -32..-17 and 0xF0..0xF4 -16..-12.
  const SignedBlock sx = reinterpret_cast<SignedBlock>(x);
  const SignedBlock sn = reinterpret_cast<SignedBlock>(next);
  const SignedBlock cont = sx < -64;
  const SignedBlock lead2 = (sx > -63) & (sx < -32);
  const SignedBlock lead3 = (sx > -33) & (sx < -16);
  const SignedBlock lead4 = (sx > -17) & (sx < -11);
  // A byte that is neither (C0, C1, F5..FF); a continuation byte where no
  // lead calls for one, or none where one does.
  SignedBlock bad = (sx < 0) & ~(cont | lead2 | lead3 | lead4);
  bad |= cont ^ (ShiftUp<1>(lead2 | lead3 | lead4) | ShiftUp<2>(lead3 | lead4) |
                 ShiftUp<3>(lead4));
  // The second bytes that some leads narrow: no over-long forms, no
  // surrogates, nothing above U+10FFFF.
  bad |= ((x == 0xE0) & (sn < -96)) | ((x == 0xED) & (sn > -97)) |
         ((x == 0xF0) & (sn < -112)) | ((x == 0xF4) & (sn > -113));
  if (Split(bad).Any()) return false;
  back = s[15] >= 0xC0 ? 1 : s[14] >= 0xE0 ? 2 : s[13] >= 0xF0 ? 3 : 0;
  return true;
}

// Writes the code point `cp` (not a surrogate) at `d` as UTF-8 and gives the
// end of what it wrote.
char* PutUTF8(char* d, std::uint32_t cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

// Whether the n bytes at `a` and `b` are the same, for n from
// sizeof(Word) to twice that: the first and the last Word of each, which
// overlap when n is less than twice, compared as words of the machine.
template <typename Word>
bool SameEnds(const void* a, const void* b, std::size_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&a1, static_cast<const char*>(a) + n - sizeof(Word),
              sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&b1, static_cast<const char*>(b) + n - sizeof(Word),
              sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether `a` and `b` are the same text, compared with no call for one of
// eight bytes or more (provider names mostly have a few dozen).
bool SameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) return a == b;
  for (std::size_t i = 0; i + 16 < n; i += 16) {
    if (!SameEnds<std::uint64_t>(a.data() + i, b.data() + i, 16)) {
      return false;
    }
  }
  const std::size_t last = n > 16 ? n - 16 : 0;
  return SameEnds<std::uint64_t>(a.data() + last, b.data() + last, n - last);
}

// A byte that stands for itself in a JSON text.
bool IsPlain(UChar c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The end of the plain text (bytes that need no look) that starts at `s`,
// found sixteen bytes at a time while it can.
[[gnu::always_inline]] inline const UChar* PlainEnd(const UChar* s,
                                                    const UChar* end) {
  for (;;) {
    if (end - s < 16) {
      while (s < end && IsPlain(*s)) ++s;
      return s;
    }
    Block x;
    std::memcpy(&x, s, 16);
    const Halves look = Split(NeedsLook(x));
    if (look.Any()) return s + look.FirstIndex();
    s += 16;
  }
}

}  // namespace

// Memory the quick reader reuses from line to line: its own scratch texts,
// and records handed back. Records of one kind (provider and event ID)
// mostly carry the same property names, so a spent record's maps are
// refilled in place by the next record of its kind; entries that have to be
// made anew come from `entries`.
struct TraceSpares {
  std::string key;       // the key being read
  std::string scratch;   // texts that are read and dropped
  std::string provider;  // the provider of the line being read
  // Room for decoding a text with escapes or non-ASCII characters: at most
  // twice the longest rest of a line that needed it.
  std::unique_ptr<char[]> text;
  std::size_t textRoom = 0;
  // The date and time of day of the last time read, and their seconds.
  bool hasTimeHead = false;
  char timeHead[kRfc3339Head] = {};
  std::int64_t timeHeadSeconds = 0;

  struct Kind {
    std::string provider;
    std::uint16_t id;
    std::vector<std::unique_ptr<Record>> records;  // spent, with their maps
    // For each map (EventData, UserData): where the names of the last
    // object refilled came in the map's name order, in the order the line
    // gave them. Records of a kind mostly give their names in one order,
    // so this is the first guess for the next.
    std::vector<std::uint8_t> order[2];
    // Whether a record of this kind has held a list or a text whose room
    // may have grown past kMaxSpareRoom. Only then are the kind's records
    // looked through when they come back; most kinds never are.
    bool roomy = false;
  };
  std::vector<Kind> kinds;
  std::vector<PropertyMap::value_type> entries;

  Kind* FindKind(std::string_view p, std::uint16_t id) {
    for (auto& k : kinds) {
      if (k.id == id && SameText(k.provider, p)) return &k;
    }
    return nullptr;
  }

  // A spent record of this kind, with its provider text and maps, and its
  // kind in `kind`; nullptr when there is none.
  std::unique_ptr<Record> Adopt(std::string_view p, std::uint16_t id,
                                Kind*& kind) {
    Kind* k = FindKind(p, id);
    if (k == nullptr || k->records.empty()) return nullptr;
    std::unique_ptr<Record> spent = std::move(k->records.back());
    k->records.pop_back();
    kind = k;
    return spent;
  }

  // Whether the kRfc3339Head bytes at `t` are the last time's head.
  bool SameTimeHead(const char* t) const {
    static_assert(kRfc3339Head >= 16 && kRfc3339Head <= 24);
    std::uint64_t a[3], b[3];
    std::memcpy(&a[0], t, 8);
    std::memcpy(&a[1], t + 8, 8);
    std::memcpy(&a[2], t + kRfc3339Head - 8, 8);
    std::memcpy(&b[0], timeHead, 8);
    std::memcpy(&b[1], timeHead + 8, 8);
    std::memcpy(&b[2], timeHead + kRfc3339Head - 8, 8);
    return hasTimeHead && ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2])) == 0;
  }
  void SetTimeHead(const char* t, std::int64_t seconds) {
    std::memcpy(timeHead, t, kRfc3339Head);
    timeHeadSeconds = seconds;
    hasTimeHead = true;
  }

  // Room of at least `n` bytes for a decoded text.
  char* TextRoom(std::size_t n) {
    if (n > textRoom) {
      textRoom = std::max(n, 2 * textRoom);
      text = std::make_unique_for_overwrite<char[]>(textRoom);
    }
    return text.get();
  }

  PropertyMap::value_type TakeEntry() {
    if (entries.empty()) return {};
    PropertyMap::value_type e = std::move(entries.back());
    entries.pop_back();
    return e;
  }
};

namespace {

// What the spares keep: texts of up to kMaxSpareRoom bytes keep their room,
// longer ones (script blocks) give it back; at most kMaxSpareRecords spent
// records of each of at most kMaxSpareKinds kinds, and kMaxSpareEntries
// loose entries. So they hold a few MiB at most.
constexpr std::size_t kMaxSpareRoom = 1024;
constexpr std::size_t kMaxSpareRecords = 256;
constexpr std::size_t kMaxSpareKinds = 16;
constexpr std::size_t kMaxSpareEntries = 1024;
// The most properties the quick reader puts in one map; a map's entries are
// kept in name order, and one that names more is left to the full reader,
// which gives its names in order.
constexpr std::size_t kMaxQuickProperties = 256;

// A value as the spares keep it: a text keeps its room up to
// kMaxSpareRoom, and a list gives its texts back.
void Trim(Value& value) {
  if (auto* text = std::get_if<std::string>(&value)) {
    if (text->capacity() > kMaxSpareRoom) std::string().swap(*text);
  } else {
    value.emplace<std::string>();
  }
}

// Whether any value of `r` is a list, or a text with more room than the
// spares keep.
bool HoldsRoom(const Record& r) {
  for (const std::optional<PropertyMap>* map : {&r.eventData, &r.userData}) {
    if (!*map) continue;
    for (const auto& [name, value] : **map) {
      const auto* text = std::get_if<std::string>(&value);
      if (text == nullptr || text->capacity() > kMaxSpareRoom) return true;
    }
  }
  return false;
}

// The spares' kind of (p, id), made if there is none and room for one;
// nullptr when there is not.
TraceSpares::Kind* KindFor(TraceSpares& s, std::string_view p,
                           std::uint16_t id) {
  if (TraceSpares::Kind* kind = s.FindKind(p, id)) return kind;
  if (s.kinds.size() == kMaxSpareKinds) return nullptr;
  TraceSpares::Kind& kind = s.kinds.emplace_back();
  kind.provider = p;
  kind.id = id;
  return &kind;
}

// Marks the kind (p, id) as roomy, for a record of it the reader made that
// holds a list or a text whose room may have grown past kMaxSpareRoom.
void MarkRoomy(TraceSpares& s, std::string_view p, std::uint16_t id) {
  if (TraceSpares::Kind* kind = KindFor(s, p, id)) kind->roomy = true;
}

class QuickReader {
 public:
  QuickReader(std::string_view line, TraceSpares& spares)
      : p_(reinterpret_cast<const UChar*>(line.data())),
        end_(p_ + line.size()),
        spares_(spares),
        key_(spares.key),
        scratch_(spares.scratch) {}

  // The record's own keys, as bits of a set; kOther for any other key.
  static constexpr unsigned kProvider = 1, kID = 2, kPID = 4, kTime = 8,
                            kEventData = 16, kUserData = 32, kOther = 64;

  static unsigned FieldOf(std::string_view key) {
    return key == "provider"     ? kProvider
           : key == "id"         ? kID
           : key == "pid"        ? kPID
           : key == "time"       ? kTime
           : key == "event_data" ? kEventData
           : key == "user_data"  ? kUserData
                                 : kOther;
  }

  // The record, made in a spent record of its kind where there is one;
  // nullptr for a line the quick reader leaves to the full one.
  std::unique_ptr<Record> Read() {
    if (!Take('{')) return nullptr;
    std::unique_ptr<Record> rec;
    std::uint16_t id = 0;
    std::uint32_t pid = 0;
    std::optional<base::Time> created;
    // The kind of the spent record rec is, if it is one.
    TraceSpares::Kind* adopted = nullptr;
    unsigned seen = 0;
    auto once = [&seen](unsigned bit) {
      if (seen & bit) return false;  // the last one would count: give up
      seen |= bit;
      return true;
    };
    // The record the maps go into. At the first map, once the kind is
    // known, it is a spent record of that kind; otherwise a new one.
    auto target = [&]() -> Record& {
      if (!rec && (seen & (kProvider | kID)) == (kProvider | kID)) {
        rec = spares_.Adopt(spares_.provider, id, adopted);
      }
      if (!rec) rec = std::make_unique<Record>();
      return *rec;
    };
    if (!Take('}')) {
      do {
        unsigned field = KnownKey();
        if (field == 0) {
          std::string_view key;
          if (!Peek('"') || !Text(key) || !Take(':')) return nullptr;
          field = FieldOf(key);
        }
        bool ok;
        switch (field) {
          case kProvider:
            ok = once(kProvider) && Peek('"') && String(spares_.provider);
            break;
          case kID: {
            std::uint64_t v = 0;
            ok = once(kID) && Unsigned(0xFFFF, v);
            id = static_cast<std::uint16_t>(v);
            break;
          }
          case kPID: {
            std::uint64_t v = 0;
            ok = once(kPID) && Unsigned(0xFFFFFFFF, v);
            pid = static_cast<std::uint32_t>(v);
            break;
          }
          case kTime:
            ok = once(kTime) && Time(created);
            break;
          case kEventData: {
            // target() first: it sets `adopted`.
            Record& r = target();
            ok = once(kEventData) && Properties(r.eventData, adopted, 0);
            break;
          }
          case kUserData: {
            Record& r = target();
            ok = once(kUserData) && Properties(r.userData, adopted, 1);
            break;
          }
          default:
            ok = Skip(0);
        }
        if (!ok) return nullptr;
      } while (Take(','));
      if (!Take('}')) return nullptr;
    }
    SkipSpace();
    if (p_ != end_ || (seen & (kProvider | kID)) != (kProvider | kID)) {
      return nullptr;
    }
    if (!rec) rec = std::make_unique<Record>();
    if (!adopted) rec->provider = spares_.provider;
    rec->id = id;
    rec->pid = pid;
    rec->created = created;
    // A map the spent record had and this line has not.
    if (!(seen & kEventData)) rec->eventData.reset();
    if (!(seen & kUserData)) rec->userData.reset();
    if (roomy_) MarkRoomy(spares_, spares_.provider, id);
    return rec;
  }

 private:
  // Recorders write no blanks, so the byte at p_ is looked at first.
  [[gnu::always_inline]] void SkipSpace() {
    if (p_ < end_ && *p_ <= ' ') SkipSpaceRun();
  }
  [[gnu::noinline]] void SkipSpaceRun() {
    while (p_ < end_ && IsJSONSpace(static_cast<char>(*p_))) ++p_;
  }

  // Skips blanks, then takes `c` if it comes next. Recorders write no
  // blanks, so the byte at p_ is looked at first.
  [[gnu::always_inline]] bool Take(char c) {
    if (p_ < end_ && *p_ == static_cast<UChar>(c)) {
      ++p_;
      return true;
    }
    SkipSpace();
    if (p_ == end_ || *p_ != static_cast<UChar>(c)) return false;
    ++p_;
    return true;
  }

  // Skips blanks and tells whether `c` comes next, without taking it.
  [[gnu::always_inline]] bool Peek(char c) {
    if (p_ < end_ && *p_ == static_cast<UChar>(c)) return true;
    SkipSpace();
    return p_ < end_ && *p_ == static_cast<UChar>(c);
  }

  // Takes `word` if it comes next. Its length is known where it is
  // called, so the comparison needs no call.
  template <std::size_t N>
  [[gnu::always_inline]] bool Literal(const char (&word)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n ||
        std::memcmp(p_, word, n) != 0) {
      return false;
    }
    p_ += n;
    return true;
  }

  // Moves p_ over plain text: bytes that need no look (no quote, backslash,
  // control or non-ASCII byte), sixteen at a time while it can.
  void SkipPlain() { p_ = PlainEnd(p_, end_); }

  // Moves p_ (at a byte of at least 0x80) over the run of well-formed
  // non-ASCII characters there, false at one that is not well formed.
  // Text in a script other than Latin is mostly such runs.
  bool SkipUTF8() {
    do {
      const std::size_t n = UTF8Length(p_, end_);
      if (n == 0) return false;
      p_ += n;
    } while (p_ < end_ && *p_ >= 0x80);
    return true;
  }

  // Makes `out` the bytes from `from` to `to`. Inline, as a copy into room
  // the text mostly has already (a refilled value, a short one in place).
  [[gnu::always_inline]] void Assign(std::string& out, const UChar* from,
                                     const UChar* to) {
    const auto n = static_cast<std::size_t>(to - from);
    out.clear();  // so that growing copies nothing
    // The size is given back from our own count, not from the callback's
    // second argument: when the text has to grow, libstdc++ 12 passes the
    // new capacity there instead of the size asked for.
    out.resize_and_overwrite(n, [&](char* d, std::size_t) {
      Copy(d, from, n, roomy_);
      return n;
    });
  }

  // Copies `n` bytes. Most values are short and copied with no call: up to
  // sixteen bytes as two words that may overlap, up to kMaxInlineCopy as
  // blocks of sixteen, the last of which may overlap.
  //
  // Sets `roomy` for a text of more than kMaxSpareRoom / 2 bytes: a string
  // grows to at least twice its room, so one with no more than
  // kMaxSpareRoom grows past it only for such a text.
  [[gnu::always_inline]] static void Copy(char* d, const UChar* s,
                                          std::size_t n, bool& roomy) {
    constexpr std::size_t kMaxInlineCopy = 256;
    static_assert(kMaxInlineCopy <= kMaxSpareRoom / 2);
    if (n >= 8) {
      if (n > 16) {
        if (n > kMaxInlineCopy) {
          std::memcpy(d, s, n);
          if (n > kMaxSpareRoom / 2) roomy = true;
          return;
        }
        for (std::size_t i = 0; i + 16 < n; i += 16) {
          std::memcpy(d + i, s + i, 16);
        }
        std::memcpy(d + n - 16, s + n - 16, 16);
        return;
      }
      std::uint64_t head, tail;
      std::memcpy(&head, s, 8);
      std::memcpy(&tail, s + n - 8, 8);
      std::memcpy(d, &head, 8);
      std::memcpy(d + n - 8, &tail, 8);
    } else if (n >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, s, 4);
      std::memcpy(&tail, s + n - 4, 4);
      std::memcpy(d, &head, 4);
      std::memcpy(d + n - 4, &tail, 4);
    } else if (n > 0) {
      d[0] = static_cast<char>(s[0]);
      d[n / 2] = static_cast<char>(s[n / 2]);
      d[n - 1] = static_cast<char>(s[n - 1]);
    }
  }

  // The text at p_ (which is at its opening quote) into `out`. A text of
  // plain bytes, which most are, is copied in one go; any other is decoded.
  [[gnu::flatten]] bool String(std::string& out) {
    const UChar* const start = p_ + 1;
    const UChar* const s = PlainEnd(start, end_);
    if (s < end_ && *s == '"') {
      p_ = s + 1;
      Assign(out, start, s);
      return true;
    }
    p_ = s;
    return Decode(out, start);
  }

  // Decodes the text that began at `start` (after its quote) into `out`,
  // with p_ at the first byte in it that needs a look. The output goes to
  // room that can hold the rest of the line, sixteen bytes at a time stored
  // as they are; it parts from the input only where a byte needs a look.
  [[gnu::noinline]] bool Decode(std::string& out, const UChar* start) {
    // A copy the stores through `d` cannot change, as far as the compiler
    // knows.
    const UChar* const end = end_;
    // The text is never longer than its bytes in the line; the sixteen
    // more let a block be stored whole near the end.
    char* const text =
        spares_.TextRoom(static_cast<std::size_t>(end - start) + 16);
    const auto plain = static_cast<std::size_t>(p_ - start);
    std::memcpy(text, start, plain);
    char* d = text + plain;
    const UChar* s = p_;
    // The bytes above 0x7F before `checked` are of characters found well
    // formed. s is at the start of a character throughout, and `checked`
    // never more than sixteen bytes past it.
    const UChar* checked = s;
    for (;;) {
      if (end - s > 16) {
        Block x;
        std::memcpy(&x, s, 16);
        std::memcpy(d, &x, 16);
        SignedBlock look = NeedsLook(x);
        if (checked > s) {
          static constexpr SignedBlock kLane = {0, 1, 2,  3,  4,  5,  6,  7,
                                                8, 9, 10, 11, 12, 13, 14, 15};
          const auto known = static_cast<signed char>(checked - s);
          look &= ~((reinterpret_cast<SignedBlock>(x) < 0) & (kLane < known));
        }
        const Halves h = Split(look);
        if (!h.Any()) {
          s += 16;
          d += 16;
          continue;
        }
        const int k = h.FirstIndex();
        s += k;
        d += k;
        // One-letter escapes (line ends, tabs, quotes in scripts) come
        // most often. The line goes on past the block, so s[1] is in it.
        if (*s == '\\') {
          if (const char e = kOneLetterEscapes[s[1]]; e != 0) {
            *d++ = e;
            s += 2;
            continue;
          }
        } else if (*s >= 0x80 && end - s > 16) {
          int back;
          if (CheckUTF8Block(s, back)) {
            checked = s + 16 - back;
            continue;
          }
        }
      } else {
        while (s < end && IsPlain(*s)) *d++ = static_cast<char>(*s++);
        if (s == end) return false;
      }
      const UChar c = *s;
      if (c == '"') {
        Assign(out, reinterpret_cast<const UChar*>(text),
               reinterpret_cast<const UChar*>(d));
        p_ = s + 1;
        return true;
      }
      if (c >= 0x80) {
        // A run of characters checked one at a time, then copied whole.
        const UChar* r = s;
        do {
          const std::size_t n = UTF8Length(r, end);
          if (n == 0) return false;
          r += n;
        } while (r < end && *r >= 0x80);
        const auto n = static_cast<std::size_t>(r - s);
        if (n <= 16 && end - s >= 16) {
          std::memcpy(d, s, 16);
        } else {
          std::memcpy(d, s, n);
        }
        s = checked = r;
        d += n;
        continue;
      }
      if (c < 0x20) return false;
      // A backslash.
      if (end - s < 2) return false;
      if (const char e = kOneLetterEscapes[s[1]]; e != 0) {
        *d++ = e;
        s += 2;
        continue;
      }
      p_ = s;
      std::uint32_t cp;
      if (!UnicodeEscape(cp)) return false;
      s = p_;
      d = PutUTF8(d, cp);
    }
  }

  // The text at p_ (at its opening quote) as a view: into the line when it
  // holds no escape, which is the rule for names, else decoded into the key
  // buffer. Valid until the next call.
  bool Text(std::string_view& view) {
    const UChar* const quote = p_;
    const UChar* const start = ++p_;
    for (;;) {
      SkipPlain();
      if (p_ == end_) return false;
      const UChar c = *p_;
      if (c == '"') {
        view = std::string_view(reinterpret_cast<const char*>(start),
                                static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (!SkipUTF8()) return false;
        continue;
      }
      if (c < 0x20) return false;
      break;  // a backslash
    }
    p_ = quote;
    if (!String(key_)) return false;
    view = key_;
    return true;
  }

  // The \uXXXX escape at p_ (at its backslash, with a byte after it), or
  // its surrogate pair, as the code point it stands for; false for any
  // other.
  bool UnicodeEscape(std::uint32_t& cp) {
    if (p_[1] != 'u') return false;
    p_ += 2;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low half
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return true;
  }

  bool Hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const UChar c = *p_++;
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      out = out << 4 | d;
    }
    return true;
  }

  // A whole number of at most `max`, written plainly (no sign, fraction or
  // exponent; the full reader words every other case).
  [[gnu::always_inline]] bool Unsigned(std::uint64_t max, std::uint64_t& out) {
    SkipSpace();
    const UChar* const start = p_;
    // Twelve digits at most are read: more than ten is too many anyway.
    const UChar* const stop =
        start + std::min<std::ptrdiff_t>(end_ - start, 12);
    const UChar* s = start;
    std::uint64_t v = 0;
    for (; s < stop && static_cast<UChar>(*s - '0') < 10; ++s) {
      v = v * 10 + (*s - '0');
    }
    p_ = s;
    const std::ptrdiff_t digits = s - start;
    if (digits == 0 || digits > 10 || (digits > 1 && *start == '0')) {
      return false;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (v > max) return false;
    out = v;
    return true;
  }

  bool Time(std::optional<base::Time>& out) {
    SkipSpace();
    if (Literal("null")) return true;
    if (!Peek('"') || !String(scratch_)) return false;
    if (scratch_.empty()) return true;
    // Records come in time order, so most share their date and second with
    // the line before: that head is read once.
    const std::string_view text = scratch_;
    if (text.size() < kRfc3339Head || !spares_.SameTimeHead(text.data())) {
      const auto seconds = ParseRfc3339Head(text);
      if (!seconds) return false;
      spares_.SetTimeHead(text.data(), *seconds);
    }
    out = ParseRfc3339Tail(text, spares_.timeHeadSeconds);
    return out.has_value();
  }

  // A property map, or null for none. A map `out` already holds (a spent
  // record's) is refilled in place when the object names exactly its
  // entries; otherwise the map is built afresh, from spare entries.
  // `kind` is that of the spent record the map came from (or nullptr), and
  // `which` says which of its maps this is.
  bool Properties(std::optional<PropertyMap>& out, TraceSpares::Kind* kind,
                  int which) {
    SkipSpace();
    if (Literal("null")) {
      out.reset();
      return true;
    }
    if (!Take('{')) return false;
    if (kind != nullptr && out && !out->empty()) {
      const UChar* const start = p_;
      if (Refill(*out, kind->order[which])) return true;
      p_ = start;
      Drain(*out);
    }
    PropertyMap& map = out ? *out : out.emplace();
    if (Take('}')) return true;
    do {
      if (map.size() == kMaxQuickProperties) return false;
      PropertyMap::value_type entry = spares_.TakeEntry();
      std::string_view name;
      if (!Peek('"') || !Text(name) || !Take(':')) return false;
      entry.first.assign(name);
      if (!PropertyValue(entry.second)) return false;
      auto put = map.insert(std::move(entry));
      if (!put.second) {
        // The name came before: the last value counts, as in a JSON
        // document.
        std::swap(put.first->second, entry.second);
        Trim(entry.second);
        spares_.entries.push_back(std::move(entry));
      }
    } while (Take(','));
    return Take('}');
  }

  // Fills the entries of `map` from the object at p_ (after its brace) when
  // the object names each of them exactly once and nothing else. False
  // otherwise, with p_ anywhere in the object and the values in `map` a mix
  // of old and new. Each name is first looked for where `order` says its
  // kind had it last time, then searched for; `order` learns the answer.
  [[gnu::noinline, gnu::flatten]] bool Refill(
      PropertyMap& map, std::vector<std::uint8_t>& order) {
    if (map.size() > 64) return false;  // more than `filled` can mark
    const auto slots = map.begin();
    const std::size_t count = map.size();
    std::uint64_t filled = 0;
    std::size_t i = 0;
    if (Take('}')) return false;
    do {
      std::size_t slot;
      if (i < order.size() && order[i] < count &&
          RawKey(slots[order[i]].first)) {
        slot = order[i];
      } else {
        std::string_view name;
        if (!Peek('"') || !Text(name) || !Take(':')) return false;
        auto it = map.find(name);
        if (it == map.end()) return false;
        slot = static_cast<std::size_t>(it - slots);
        if (i >= order.size()) order.resize(i + 1);
        order[i] = static_cast<std::uint8_t>(slot);
      }
      const std::uint64_t bit = std::uint64_t{1} << slot;
      if (filled & bit) return false;  // named twice
      filled |= bit;
      if (!PropertyValue(slots[slot].second)) return false;
      ++i;
    } while (Take(','));
    return Take('}') && i == count;
  }

  // Takes one of the record's own keys, written `"key":` with nothing
  // between, and gives which it is; 0, taking nothing, for anything else.
  unsigned KnownKey() {
    if (end_ - p_ < 2 || p_[0] != '"') return 0;
    switch (p_[1]) {
      case 'p':
        if (Key("provider")) return kProvider;
        return Key("pid") ? kPID : 0;
      case 'i':
        return Key("id") ? kID : 0;
      case 't':
        return Key("time") ? kTime : 0;
      case 'e':
        return Key("event_data") ? kEventData : 0;
      case 'u':
        return Key("user_data") ? kUserData : 0;
      default:
        return 0;
    }
  }

  // Whether p_ is at a quote, `n` bytes, a quote and a colon: the frame of
  // a key of `n` bytes written with no escape and nothing between.
  [[gnu::always_inline]] bool KeyFrame(std::size_t n) const {
    return static_cast<std::size_t>(end_ - p_) >= n + 3 && p_[0] == '"' &&
           p_[n + 1] == '"' && p_[n + 2] == ':';
  }

  // Takes `"word":` when it comes next. The word (of up to sixteen bytes)
  // is compared as one or two words of the machine.
  template <std::size_t N>
  bool Key(const char (&word)[N]) {
    constexpr std::size_t n = N - 1;
    static_assert(n >= 2 && n <= 16);
    if (!KeyFrame(n)) return false;
    const UChar* const raw = p_ + 1;
    bool same;
    if constexpr (n >= 8) {
      same = SameEnds<std::uint64_t>(raw, word, n);
    } else if constexpr (n >= 4) {
      same = SameEnds<std::uint32_t>(raw, word, n);
    } else {
      same = true;
      for (std::size_t i = 0; i < n; ++i) {
        same &= raw[i] == static_cast<UChar>(word[i]);
      }
    }
    if (!same) return false;
    p_ += n + 3;
    return true;
  }

  // Takes `"name":` when it comes next exactly so: the name's own bytes,
  // with no blank and no escape. A name holding a quote, a backslash or a
  // control character can never be written so in valid JSON, so it never
  // matches here; the caller reads the key the long way then, as it does
  // for a name with bytes above 0x7F when the name is compared as a block.
  bool RawKey(const std::string& name) {
    const std::size_t n = name.size();
    if (!KeyFrame(n)) return false;
    const UChar* const raw = p_ + 1;
    if (n < 16 && end_ - p_ >= 17 && name.capacity() >= 15) {
      // Sixteen bytes of the line against the name's storage, which holds
      // capacity() + 1 bytes; lanes past the name are masked off.
      static constexpr SignedBlock kLane = {0, 1, 2,  3,  4,  5,  6,  7,
                                            8, 9, 10, 11, 12, 13, 14, 15};
      Block x, want;
      std::memcpy(&x, raw, 16);
      std::memcpy(&want, name.data(), 16);
      const SignedBlock bad =
          ((x != want) | NeedsLook(x)) & (kLane < static_cast<signed char>(n));
      if (Split(bad).Any()) return false;
    } else if (n >= 16) {
      // Blocks of sixteen, the last of which may overlap the one before.
      auto differs = [&](std::size_t at) {
        Block x, want;
        std::memcpy(&x, raw + at, 16);
        std::memcpy(&want, name.data() + at, 16);
        return Split((x != want) | NeedsLook(x)).Any();
      };
      for (std::size_t at = 0; at + 16 < n; at += 16) {
        if (differs(at)) return false;
      }
      if (differs(n - 16)) return false;
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        const UChar c = raw[k];
        if (c != static_cast<UChar>(name[k]) || c < 0x20 || c == '"' ||
            c == '\\') {
          return false;
        }
      }
    }
    p_ += n + 3;
    return true;
  }

  // The entries of `map` go to the spares, as far as they take them.
  void Drain(PropertyMap& map) {
    for (auto& entry : map) {
      if (spares_.entries.size() == kMaxSpareEntries) break;
      Trim(entry.second);
      spares_.entries.push_back(std::move(entry));
    }
    map.clear();
  }

  // A property's value at p_, a text or a list of texts, into `value`,
  // whose room is reused where it can be.
  [[gnu::always_inline]] bool PropertyValue(Value& value) {
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ == '"') {
      auto* text = std::get_if<std::string>(&value);
      if (text == nullptr) text = &value.emplace<std::string>();
      return String(*text);
    }
    if (*p_ != '[') return false;  // a structured property or a bad value
    ++p_;
    roomy_ = true;
    auto* list = std::get_if<TextList>(&value);
    if (list == nullptr) list = &value.emplace<TextList>();
    list->clear();
    if (Take(']')) return true;
    do {
      if (!Peek('"') || !String(list->emplace_back())) return false;
    } while (Take(','));
    return Take(']');
  }

  // Any JSON value, checked and dropped.
  bool Skip(int depth) {
    SkipSpace();
    if (p_ == end_ || depth > kMaxSkipDepth) return false;
    switch (*p_) {
      case '"':
        return String(scratch_);
      case '{':
        ++p_;
        if (Take('}')) return true;
        do {
          std::string_view name;
          if (!Peek('"') || !Text(name) || !Take(':') || !Skip(depth + 1)) {
            return false;
          }
        } while (Take(','));
        return Take('}');
      case '[':
        ++p_;
        if (Take(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Take(','));
        return Take(']');
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  //
  // The full reader refuses a number too large for a double ("1e880", or
  // an integer of 400 digits), so this one gives up on any number that
  // could be: one below 10^kMaxMagnitude never is.
  bool Number() {
    constexpr std::ptrdiff_t kMaxMagnitude = 308;
    auto digits = [this] {
      const UChar* start = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - start;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    std::ptrdiff_t magnitude = 0;  // the value is below 10^magnitude
    if (*p_ == '0') {
      ++p_;
    } else if ((magnitude = digits()) == 0) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      std::ptrdiff_t exponent = 0;
      const UChar* start = p_;
      for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
        exponent = std::min<std::ptrdiff_t>(exponent * 10 + (*p_ - '0'),
                                            kMaxMagnitude + 1);
      }
      if (p_ == start) return false;
      if (!negative) magnitude += exponent;
    }
    return magnitude <= kMaxMagnitude;
  }

  const UChar* p_;
  const UChar* const end_;
  TraceSpares& spares_;
  std::string& key_;      // the key being read
  std::string& scratch_;  // texts that are read and dropped
  // Whether the record holds a list or a text whose room may have grown
  // past kMaxSpareRoom.
  bool roomy_ = false;
};

}  // namespace

std::optional<Record> QuickParseTraceLine(std::string_view line) {
  TraceSpares spares;
  std::unique_ptr<Record> rec = QuickReader(line, spares).Read();
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

base::Result<Record> ParseTraceLine(std::string_view line) {
  if (auto rec = QuickParseTraceLine(line)) return std::move(*rec);
  return FullParseTraceLine(line);
}

TraceLineReader::TraceLineReader() : spares_(std::make_unique<TraceSpares>()) {}
TraceLineReader::~TraceLineReader() = default;

base::Result<std::unique_ptr<Record>> TraceLineReader::Parse(
    std::string_view line) {
  if (auto rec = QuickReader(line, *spares_).Read()) return rec;
  auto full = FullParseTraceLine(line);
  if (!full) return base::Fail(std::move(full.error()));
  if (HoldsRoom(*full)) MarkRoomy(*spares_, full->provider, full->id);
  return std::make_unique<Record>(std::move(*full));
}

void TraceLineReader::Recycle(std::vector<std::unique_ptr<Record>>& spent) {
  TraceSpares& s = *spares_;
  for (std::unique_ptr<Record>& spentRec : spent) {
    if (!spentRec) continue;
    Record& r = *spentRec;
    TraceSpares::Kind* kind = KindFor(s, r.provider, r.id);
    if (kind == nullptr || kind->records.size() == kMaxSpareRecords) continue;
    // A record of a kind that is not roomy holds no list and no text with
    // more room than is kept: its texts got their room from texts of no
    // more than kMaxSpareRoom / 2 bytes, in strings that had no more than
    // kMaxSpareRoom.
    if (kind->roomy) {
      for (std::optional<PropertyMap>* map : {&r.eventData, &r.userData}) {
        if (!*map) continue;
        for (auto& entry : **map) Trim(entry.second);
      }
    }
    kind->records.push_back(std::move(spentRec));
  }
  spent.clear();
}

bool IsBlankTraceLine(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

base::Result<Record> FullParseTraceLine(std::string_view line) {
  json doc = json::parse(line.begin(), line.end(), nullptr,
                         /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("invalid JSON");
  if (!doc.is_object()) return base::Fail("not a JSON object");

  Record rec;
  auto it = doc.find("provider");
  if (it == doc.end()) return base::Fail("missing \"provider\"");
  if (!it->is_string()) {
    return base::Fail(FieldError("provider", "not a text: " + Quote(*it)));
  }
  rec.provider = std::move(it->get_ref<std::string&>());

  it = doc.find("id");
  if (it == doc.end()) return base::Fail("missing \"id\"");
  auto id = Unsigned<std::uint16_t>(*it, "id");
  if (!id) return base::Fail(id.error());
  rec.id = *id;

  it = doc.find("pid");
  if (it != doc.end()) {
    auto pid = Unsigned<std::uint32_t>(*it, "pid");
    if (!pid) return base::Fail(pid.error());
    rec.pid = *pid;
  }

  it = doc.find("time");
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return base::Fail(FieldError("time", "not a text: " + Quote(*it)));
    }
    const auto& text = it->get_ref<const std::string&>();
    if (!text.empty()) {
      auto t = ParseRfc3339(text);
      if (!t) {
        return base::Fail(
            FieldError("time", Quote(*it) + " is not an RFC 3339 time"));
      }
      rec.created = *t;
    }
  }

  auto eventData = Properties(doc, "event_data");
  if (!eventData) return base::Fail(eventData.error());
  rec.eventData = std::move(*eventData);
  auto userData = Properties(doc, "user_data");
  if (!userData) return base::Fail(userData.error());
  rec.userData = std::move(*userData);
  return rec;
}

}  // namespace sorix::etw
