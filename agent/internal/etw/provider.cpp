#include "agent/internal/etw/provider.h"

#include <cstddef>
#include <limits>
#include <string>
#include <utility>

namespace sorix::etw {
namespace {

constexpr std::size_t kFieldCount = 5;

bool IsDigitIn(char c, unsigned base) {
  unsigned d;
  if (c >= '0' && c <= '9') {
    d = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'z') {
    d = static_cast<unsigned>(c - 'a') + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = static_cast<unsigned>(c - 'A') + 10;
  } else {
    return false;
  }
  return d < base;
}

unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  return static_cast<unsigned>(c - 'A') + 10;
}

enum class NumberError { kNone, kSyntax, kRange };

// Reads an unsigned number the way the provider table has always been
// written: decimal, or with a 0x, 0b, 0o or bare 0 prefix for bases 16, 2 and
// 8, with "_" allowed between digits (and right after a letter prefix), as in
// "0xffff_ffff". No sign, no blanks. `max` is the largest value the field
// holds.
NumberError ParseUnsigned(std::string_view s, std::uint64_t max,
                          std::uint64_t& out) {
  if (s.empty()) return NumberError::kSyntax;
  unsigned base = 10;
  std::string_view digits = s;
  bool afterPrefix = false;  // "_" may follow a letter prefix directly
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        digits = s.substr(2);
        afterPrefix = true;
        break;
      case 'b':
      case 'B':
        base = 2;
        digits = s.substr(2);
        afterPrefix = true;
        break;
      case 'o':
      case 'O':
        base = 8;
        digits = s.substr(2);
        afterPrefix = true;
        break;
      default:
        base = 8;
        digits = s.substr(1);
        break;
    }
  }
  if (afterPrefix && digits.empty()) return NumberError::kSyntax;

  // Syntax first, so that "0x1_" or "9z" reads as malformed even when its
  // leading digits would already overflow.
  bool prevDigit = afterPrefix || digits.size() != s.size();  // a bare "0"
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c == '_') {
      if (!prevDigit) return NumberError::kSyntax;
      prevDigit = false;
      continue;
    }
    if (!IsDigitIn(c, base)) return NumberError::kSyntax;
    prevDigit = true;
  }
  if (!prevDigit) return NumberError::kSyntax;  // trailing "_"

  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c == '_') continue;
    const unsigned d = DigitValue(c);
    if (n > (max - d) / base) return NumberError::kRange;
    n = n * base + d;
  }
  out = n;
  return NumberError::kNone;
}

// Parses one numeric field into `out`, or gives an error that names the
// field and the text as written.
template <typename T>
base::Result<void> ParseField(std::string_view what, std::string_view text,
                              T& out) {
  std::uint64_t v = 0;
  const NumberError err = ParseUnsigned(text, std::numeric_limits<T>::max(), v);
  if (err == NumberError::kNone) {
    out = static_cast<T>(v);
    return {};
  }
  std::string msg = "provider spec: ";
  msg.append(what).append(" \"").append(text).append("\" ");
  if (err == NumberError::kSyntax) {
    msg.append("is not a number");
  } else {
    msg.append("does not fit in ")
        .append(std::to_string(std::numeric_limits<T>::digits))
        .append(" bits");
  }
  return base::Fail(std::move(msg));
}

}  // namespace

base::Result<Provider> ParseProviderSpec(std::string_view spec,
                                         const ProviderResolver& resolve) {
  std::string_view fields[kFieldCount];
  std::size_t count = 0;
  std::string_view rest = spec;
  while (count < kFieldCount) {
    const std::size_t colon = rest.find(':');
    fields[count++] = rest.substr(0, colon);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }

  Provider p;
  if (fields[0].empty())
    return base::Fail("provider spec: empty provider name");
  if (!fields[1].empty()) {
    if (auto r = ParseField("level", fields[1], p.level); !r) {
      return base::Fail(r.error());
    }
  }
  if (!fields[2].empty()) {
    std::string_view ids = fields[2];
    while (true) {
      const std::size_t comma = ids.find(',');
      std::uint16_t id = 0;
      if (auto r = ParseField("event ID", ids.substr(0, comma), id); !r) {
        return base::Fail(r.error());
      }
      p.eventIDs.push_back(id);
      if (comma == std::string_view::npos) break;
      ids.remove_prefix(comma + 1);
    }
  }
  if (!fields[3].empty()) {
    if (auto r = ParseField("match-any keyword mask", fields[3], p.matchAny);
        !r) {
      return base::Fail(r.error());
    }
  }
  if (!fields[4].empty()) {
    if (auto r = ParseField("match-all keyword mask", fields[4], p.matchAll);
        !r) {
      return base::Fail(r.error());
    }
  }

  // The name is resolved last: a malformed spec reads the same on every
  // machine, and a resolver may be costly (Windows lists every provider).
  std::optional<Guid> guid;
  if (resolve) guid = resolve(fields[0]);
  if (!guid) {
    return base::Fail("unknown provider " + std::string(fields[0]));
  }
  p.name = std::string(fields[0]);
  p.guid = *guid;
  return p;
}

void SetEnabled(std::vector<Provider>& list, const Provider& p) {
  for (Provider& q : list) {
    if (q.guid == p.guid) {
      q = p;
      return;
    }
  }
  list.push_back(p);
}

}  // namespace sorix::etw
