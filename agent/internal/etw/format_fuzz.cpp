// Fuzz target: the property formatter over any schema and any bytes. The
// schema comes either from a compact description in the input or from a
// TRACE_EVENT_INFO block read by ParseTraceEventInfo; the event data is the
// rest, in a buffer of exactly its size so that ASan sees any read past it.
// A fallback that renders, declines or claims bytes that are not there is
// asked at random. Every text must be valid UTF-8; the map holds only the
// template's top-level names and "Structures"; the number of texts is
// bounded by the data (elements of no bytes have an allowance per event);
// and formatting the same bytes again gives the same result. The event data
// is also read as UTF-16 text on its own, at an even and an odd address,
// which must give valid UTF-8 whatever the units and, up to its first NUL,
// the units before that NUL; and its first bytes as numbers, whose decimal
// texts must be std::to_chars's.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/internal/base/utf.h"
#include "agent/internal/etw/event_decoder.h"
#include "agent/internal/etw/format.h"
#include "agent/internal/etw/format_fixtures.h"
#include "agent/internal/etw/format_values.h"
#include "agent/internal/etw/tdh_layout.h"
#include "fuzz/utf8.h"

namespace {

using namespace sorix::etw;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "format: %s\n", what);
  std::abort();
}

// Renders what it is asked as hex of the bytes it claims, declines, or
// claims more bytes than there are, as the input says.
class FuzzFallback : public Fallback {
 public:
  explicit FuzzFallback(std::vector<std::uint8_t> plan)
      : plan_(std::move(plan)) {}

  std::optional<FallbackText> Render(const FallbackRequest& req) override {
    const std::uint8_t step = plan_.empty() ? 0 : plan_[next_++ % plan_.size()];
    if (step % 4 == 0) return std::nullopt;
    if (step % 4 == 1) return FallbackText{"!", req.data.size() + 1};
    const std::size_t take =
        std::min<std::size_t>(step / 4 % 16, req.data.size());
    std::string text = "0x";
    for (std::size_t k = 0; k < take; ++k) {
      text += "0123456789ABCDEF"[req.data[k] >> 4];
      text += "0123456789ABCDEF"[req.data[k] & 15];
    }
    return FallbackText{std::move(text), take};
  }

 private:
  std::vector<std::uint8_t> plan_;
  std::size_t next_ = 0;
};

// The input read from the front, with zeros once it runs out, so that seeds
// are easy to write by hand (see fuzz/format_seeds.cpp):
//   mode (1 byte): bit 0 a TRACE_EVENT_INFO block, else a compact schema;
//     bits 1-3 the pointer size (4, else 8, else 0); bit 4 Kernel-Network as
//     the provider of a compact schema, with the agent's fixes for it; bit 5
//     a fallback;
//   the fallback's plan: a count (1 byte, up to 8) and that many bytes;
//   a block: its size (2 bytes) and its bytes; or a compact schema: user
//     data (1 byte), the property count (1 byte, up to 40), the top-level
//     count (1 byte, up to 44), then 11 bytes a property: name, flags,
//     in-type (2), out-type, structure start, member count, count (2),
//     length (2);
//   the event data: the rest.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}
  std::uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t U16() {
    const std::uint8_t lo = U8();
    return static_cast<std::uint16_t>(lo | U8() << 8);
  }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  std::vector<std::uint8_t> Rest() { return Bytes(size_ - pos_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

constexpr const char* kNames[] = {"daddr", "saddr", "dport", "sport",
                                  "A",     "B",     "C",     "Structures"};

InType PickInType(std::uint16_t v) {
  if (v & 0x8000) return static_cast<InType>(v & 0x7FFF);  // unknown ones too
  if (v & 0x4000) return static_cast<InType>(300 + v % 11);
  return static_cast<InType>(v % 26);
}

EventSchema CompactSchema(Input& in, bool kernelNetwork) {
  EventSchema s;
  s.provider = kernelNetwork ? "Microsoft-Windows-Kernel-Network" : "P";
  s.userData = in.U8() & 1;
  const std::size_t n = in.U8() % 41;
  s.topLevelCount = in.U8() % 45;
  for (std::size_t i = 0; i < n; ++i) {
    PropertySchema p;
    const std::uint8_t name = in.U8();
    p.name = kNames[name & 7];
    if (name & 8) p.name += std::to_string(i);
    p.flags = in.U8();
    p.inType = PickInType(in.U16());
    const std::uint8_t out = in.U8();
    p.outType = static_cast<OutType>(out >= 254 ? out + 46 : out);
    p.structStart = in.U8();
    p.memberCount = in.U8();
    p.count = in.U16();
    p.length = in.U16();
    s.properties.push_back(std::move(p));
  }
  if (kernelNetwork) ApplyOutTypeFixes(fixtures::KernelNetworkFixes(), s);
  return s;
}

std::size_t CountTexts(const PropertyMap& m, const EventSchema& s) {
  std::set<std::string, std::less<>> names;
  const std::size_t top =
      std::min<std::size_t>(s.topLevelCount, s.properties.size());
  for (std::size_t i = 0; i < top; ++i) names.insert(s.properties[i].name);
  std::size_t texts = 0;
  for (const auto& [name, value] : m) {
    if (const auto* t = std::get_if<std::string>(&value)) {
      if (!sorix::fuzz::IsUtf8(*t)) Fail("a text that is not UTF-8");
      ++texts;
    } else if (const auto* l = std::get_if<TextList>(&value)) {
      for (const auto& t : *l) {
        if (!sorix::fuzz::IsUtf8(t)) Fail("a list text that is not UTF-8");
      }
      texts += l->size();
    } else {
      if (name != "Structures") Fail("structures under another name");
      for (const auto& fields : std::get<StructList>(value)) {
        for (const auto& [k, v] : fields) {
          if (!sorix::fuzz::IsUtf8(k) || !sorix::fuzz::IsUtf8(v))
            Fail("a field not UTF-8");
        }
        texts += fields.size() + 1;
      }
      continue;
    }
    if (!names.contains(name)) Fail("a name the template does not list");
  }
  return texts;
}

// `bytes` as UTF-16 text from a block of exactly their size, starting
// `skew` bytes in.
void CheckUtf16(const std::vector<std::uint8_t>& bytes, std::size_t skew) {
  const std::size_t units = bytes.size() / 2;
  std::vector<std::uint8_t> block(skew + 2 * units);
  std::copy_n(bytes.begin(), 2 * units, block.begin() + skew);
  const std::uint8_t* p = block.data() + skew;
  if (!sorix::fuzz::IsUtf8(Utf16Text({p, 2 * units}))) {
    Fail("UTF-16 text that is not UTF-8");
  }
  // Up to the first NUL: the units before it, found by a plain scan.
  std::size_t nul = 0;
  while (nul < units && (p[2 * nul] | p[2 * nul + 1]) != 0) ++nul;
  std::string want;
  sorix::base::AppendUtf16(want, p, nul);
  std::string got;
  if (sorix::base::AppendUtf16UntilNul(got, p, units) != nul || got != want) {
    Fail("UTF-16 up to its NUL differs from the units before the NUL");
  }
}

template <typename T>
void CheckDecimal(T v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text = "x";
  values::AppendDec(text, v);
  if (text != "x" + std::string(buf, end))
    Fail("decimal differs from to_chars");
}

void CheckDecimals(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data(), std::min<std::size_t>(bytes.size(), 8));
  const int shift = bytes[0] % 64;
  CheckDecimal(v >> shift);
  CheckDecimal(static_cast<std::int64_t>(v) >> shift);
  CheckDecimal(static_cast<std::int32_t>(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.U8();
  const int pointerSize = (mode & 2) ? 4 : (mode & 4) ? 8 : (mode & 8) ? 0 : 8;
  const std::vector<std::uint8_t> plan = in.Bytes(in.U8() % 9);

  EventSchema schema;
  if (mode & 1) {
    const std::vector<std::uint8_t> block = in.Bytes(in.U16());
    auto parsed = ParseTraceEventInfo(block);
    if (!parsed) {
      if (parsed.error().message().empty()) Fail("an error without words");
      return 0;
    }
    schema = std::move(*parsed);
  } else {
    schema = CompactSchema(in, (mode & 16) != 0);
  }
  const std::vector<std::uint8_t> bytes = in.Rest();
  CheckUtf16(bytes, 0);
  CheckUtf16(bytes, 1);
  CheckDecimals(bytes);

  const Formatter f(schema);
  FuzzFallback fallback(plan);
  Fallback* fb = (mode & 32) ? &fallback : nullptr;
  const Formatted got = f.Format(bytes, pointerSize, fb);
  const std::size_t texts = CountTexts(got.properties, schema);
  // A structure adds one to its fields and may take the bytes of its fields.
  if (texts > 2 * (bytes.size() + 65536) + schema.properties.size()) {
    Fail("more texts than the data and the allowance can give");
  }
  if (got.userData != schema.userData) Fail("user data flag lost");

  FuzzFallback again(plan);
  const Formatted second = f.Format(bytes, pointerSize, fb ? &again : nullptr);
  if (second.properties != got.properties ||
      second.error.has_value() != got.error.has_value() ||
      (got.error && second.error->message() != got.error->message())) {
    Fail("the same bytes formatted twice differ");
  }
  return 0;
}
