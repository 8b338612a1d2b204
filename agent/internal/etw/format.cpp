#include "agent/internal/etw/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "agent/internal/base/utf.h"
#include "agent/internal/etw/format_values.h"

namespace sorix::etw {
namespace {

// Arrays take their counts from event data. Elements that take no bytes
// (zero-length strings or binaries, empty structures) are not bounded by the
// data, so past what a 16-bit schema count could state they are garbage:
// in one array, and over the whole event too, since a structure array and
// the member arrays of its elements multiply their counts.
constexpr std::uint64_t kMaxEmptyElements = 0xFFFF;

using values::AppendAnsi;
using values::AppendDec;
using values::AppendFiletime;
using values::AppendGuid;
using values::AppendHexBytes;
using values::AppendHexNumber;
using values::AppendIPv4;
using values::AppendIPv6;
using values::AppendSid;
using values::AppendSocketAddress;
using values::AppendSystemtime;
using values::Le16;
using values::Le32;
using values::Le64;
using values::LeN;
using values::SidSize;

// Out-types whose Windows text is more than the in-type's plain rendering
// (message texts of error codes, time forms of its own): a fallback, when
// there is one, renders them; otherwise the in-type's rendering is used.
bool WindowsRendersSpecially(OutType t) {
  switch (t) {
    case OutType::kErrorCode:
    case OutType::kWin32Error:
    case OutType::kNtStatus:
    case OutType::kHResult:
    case OutType::kCimDateTime:
    case OutType::kEtwTime:
    case OutType::kPkcs7WithTypeInfo:
      return true;
    default:
      return static_cast<std::uint16_t>(t) > 38 &&
             t != OutType::kReducedString && t != OutType::kNoPrint;
  }
}

// The byte size of a value of in-type `t`, or 0 when it varies.
std::size_t FixedSize(InType t, int pointerSize) {
  switch (t) {
    case InType::kInt8:
    case InType::kUInt8:
    case InType::kAnsiChar:
      return 1;
    case InType::kInt16:
    case InType::kUInt16:
    case InType::kUnicodeChar:
      return 2;
    case InType::kInt32:
    case InType::kUInt32:
    case InType::kHexInt32:
    case InType::kBoolean:
    case InType::kFloat:
      return 4;
    case InType::kInt64:
    case InType::kUInt64:
    case InType::kHexInt64:
    case InType::kDouble:
    case InType::kFiletime:
      return 8;
    case InType::kGuid:
    case InType::kSystemtime:
      return 16;
    case InType::kPointer:
      return static_cast<std::size_t>(pointerSize);
    default:
      return 0;
  }
}

}  // namespace

// How an integer in-type is shown: by the in-type, or by an out-type that
// says otherwise.
enum class Formatter::IntForm : std::uint8_t {
  kNone,  // not an integer in-type
  kUnsigned,
  kSigned,
  kHex,
  kBoolean,
  kIPv4,
  kPort,
};

// How an integer of in-type `in` is shown with out-type `out`; kNone when
// `in` is no integer type. `isSigned` tells whether it is read as signed.
Formatter::IntForm Formatter::IntegerForm(InType in, OutType out,
                                          bool& isSigned) {
  using enum IntForm;
  isSigned = false;
  bool hex = false;
  int size = 0;
  switch (in) {
    case InType::kInt8:
    case InType::kInt16:
    case InType::kInt32:
    case InType::kInt64:
      isSigned = true;
      size = static_cast<int>(FixedSize(in, 8));
      break;
    case InType::kUInt8:
    case InType::kUInt16:
    case InType::kUInt32:
    case InType::kUInt64:
      size = static_cast<int>(FixedSize(in, 8));
      break;
    case InType::kHexInt32:
    case InType::kHexInt64:
      hex = true;
      size = static_cast<int>(FixedSize(in, 8));
      break;
    default:
      return kNone;
  }
  switch (out) {
    case OutType::kHexInt8:
    case OutType::kHexInt16:
    case OutType::kHexInt32:
    case OutType::kHexInt64:
    case OutType::kCodePointer:
      return kHex;
    case OutType::kBoolean:
      return kBoolean;
    case OutType::kIPv4:
      if (size == 4) return kIPv4;
      break;
    case OutType::kPort:
      if (size == 2) return kPort;
      break;
    default:
      break;
  }
  return hex ? kHex : isSigned ? kSigned : kUnsigned;
}

void Formatted::MoveTo(Record& r) && {
  if (userData) {
    r.userData = std::move(properties);
  } else {
    r.eventData = std::move(properties);
  }
}

Formatter::Formatter(EventSchema schema) : schema_(std::move(schema)) {
  const auto& ps = schema_.properties;
  plans_.resize(ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const PropertySchema& p = ps[i];
    PropertyPlan& pr = plans_[i];
    pr.out = p.outType;

    pr.special = WindowsRendersSpecially(pr.out);
    if (p.inType != InType::kPointer) {
      pr.fixedSize = static_cast<std::uint8_t>(FixedSize(p.inType, 8));
    }
    pr.intForm = IntegerForm(p.inType, pr.out, pr.intSigned);

    std::string fault;
    if (p.flags & property_flag::kStruct) {
      const std::size_t end = std::size_t{p.structStart} + p.memberCount;
      if (end > ps.size() || p.structStart <= i) {
        fault = "its members are not in the template";
      } else if (i >= schema_.topLevelCount) {
        fault = "a structure inside a structure is not supported";
      } else {
        for (std::size_t m = p.structStart; m < end; ++m) {
          if (ps[m].flags & property_flag::kStruct) {
            fault = "a structure inside a structure is not supported";
          }
        }
      }
    }
    if ((p.flags & property_flag::kParamCount) && p.count >= i) {
      fault = "its count is taken from property " + std::to_string(p.count) +
              ", which does not come before it";
    }
    if ((p.flags & property_flag::kParamLength) && p.length >= i) {
      fault = "its length is taken from property " + std::to_string(p.length) +
              ", which does not come before it";
    }
    if (!fault.empty()) pr.fault = "etw: property " + p.name + ": " + fault;
  }
  // A name given twice keeps the first property's value.
  const std::size_t top =
      std::min<std::size_t>(schema_.topLevelCount, ps.size());
  for (std::size_t i = 0; i < top; ++i) {
    if (!(ps[i].flags & property_flag::kStruct)) {
      emptyMap_.try_emplace(ps[i].name);
    }
  }
  entryProperty_.resize(emptyMap_.size());
  for (std::size_t i = top; i-- > 0;) {
    if (auto it = emptyMap_.find(ps[i].name);
        it != emptyMap_.end() && !(ps[i].flags & property_flag::kStruct)) {
      entryProperty_[std::distance(emptyMap_.begin(), it)] =
          static_cast<std::uint32_t>(i);
    }
  }
  // Properties read as one value into their own entry, with nothing taken
  // from earlier properties: most of them.
  for (const std::uint32_t i : entryProperty_) {
    const PropertySchema& p = ps[i];
    constexpr std::uint32_t kNotScalar =
        property_flag::kStruct | property_flag::kParamCount |
        property_flag::kParamFixedCount | property_flag::kParamLength;
    plans_[i].scalar =
        plans_[i].fault.empty() && !(p.flags & kNotScalar) && p.count <= 1;
  }
}

// The state of one Format call.
class Formatter::Reader {
 public:
  Reader(const Formatter& f, std::span<const std::uint8_t> data,
         int pointerSize, Fallback* fallback)
      : formatter_(f),
        data_(data),
        pointerSize_(pointerSize),
        fallback_(fallback) {
    const std::size_t n = f.schema_.properties.size();
    if (n > kInline) {
      heapSlots_ = std::make_unique<Slot[]>(n);
      slots_ = heapSlots_.get();
    } else {
      slots_ = inlineSlots_;
      std::fill_n(slots_, n, Slot{});
    }
    result_.properties = f.emptyMap_;
    std::size_t k = 0;
    for (auto& [name, value] : result_.properties) {
      slots_[f.entryProperty_[k++]].entry = &value;
    }
  }

  Formatted Read() && {
    result_.userData = formatter_.schema_.userData;
    const std::size_t declared = formatter_.schema_.topLevelCount;
    const std::size_t top =
        std::min(declared, formatter_.schema_.properties.size());
    StructList structs;
    for (std::size_t i = 0; i < top; ++i) {
      if (formatter_.plans_[i].scalar ? !Scalar(i) : !Property(i, structs))
        break;
    }
    if (present_ != formatter_.entryProperty_.size()) {
      // Drop the entries of properties not read.
      PropertyMap& m = result_.properties;
      std::size_t k = 0;
      for (auto it = m.begin(); it != m.end(); ++k) {
        it = slots_[formatter_.entryProperty_[k]].present ? std::next(it)
                                                          : m.erase(it);
      }
    }
    if (!structs.empty()) {
      result_.properties.insert_or_assign("Structures", std::move(structs));
    }
    if (declared > top && !result_.error) {
      Note("etw: the template lists " + std::to_string(declared) +
           " properties but describes " + std::to_string(top));
    }
    return std::move(result_);
  }

 private:
  // What one property of the schema holds during the run; all zero at the
  // start.
  struct Slot {
    // A number read from a scalar integer property, for later properties
    // that take their length or count from it.
    std::uint64_t number;
    bool hasNumber;
    // A top-level property's entry in the result map, and whether it was
    // read: entries of properties not read are dropped at the end.
    bool present;
    Value* entry;
  };

  enum class Outcome { kText, kSkipped, kStop };

  // A length from the schema or from an earlier property.
  struct Length {
    bool given = false;
    std::uint64_t value = 0;
  };

  void Present(std::size_t i) {
    if (slots_[i].entry != nullptr) {
      slots_[i].present = true;
      ++present_;
    }
  }

  const PropertySchema& Schema(std::size_t i) const {
    return formatter_.schema_.properties[i];
  }

  void Note(std::string message) { result_.error.emplace(std::move(message)); }

  Outcome Stop(std::size_t i, std::string_view what) {
    Note("etw: property " + Schema(i).name + ": " + std::string(what));
    return Outcome::kStop;
  }

  Outcome Short(std::size_t i, std::uint64_t need) {
    return Stop(i, "needs " + std::to_string(need) + " bytes, " +
                       std::to_string(Left()) + " left");
  }

  std::size_t Left() const { return data_.size() - pos_; }
  const std::uint8_t* At() const { return data_.data() + pos_; }

  bool ParamValue(std::size_t i, std::uint16_t from, std::string_view what,
                  std::uint64_t& value) {
    if (!slots_[from].hasNumber) {
      Stop(i, std::string(what) + " is taken from property " +
                  std::to_string(from) + ", which holds no usable number");
      return false;
    }
    value = slots_[from].number;
    return true;
  }

  // Resolves whether property i is an array and of how many elements.
  bool Count(std::size_t i, bool& array, std::uint64_t& n) {
    const PropertySchema& p = Schema(i);
    if (p.flags & property_flag::kParamCount) {
      array = true;
      return ParamValue(i, p.count, "its count", n);
    }
    array = p.count > 1 || (p.flags & property_flag::kParamFixedCount);
    n = array ? p.count : 1;
    return true;
  }

  bool ResolveLength(std::size_t i, Length& len) {
    const PropertySchema& p = Schema(i);
    if (p.flags & property_flag::kParamLength) {
      len.given = true;
      return ParamValue(i, p.length, "its length", len.value);
    }
    len.given = p.length != 0 || (p.flags & property_flag::kParamFixedLength);
    len.value = p.length;
    return true;
  }

  // Element of zero bytes in an array too long for such elements?
  bool RunawayArray(std::size_t i, std::size_t start, std::uint64_t n) {
    if (pos_ != start || n <= kMaxEmptyElements) return false;
    Stop(i, "its count " + std::to_string(n) + " is too large for its data");
    return true;
  }

  // Counts an element of zero bytes against the event's allowance.
  bool EmptyElementsSpent(std::size_t i, std::size_t start) {
    if (pos_ != start || ++emptyElements_ <= kMaxEmptyElements) return false;
    Stop(i, "more than " + std::to_string(kMaxEmptyElements) +
                " elements of no bytes in the event");
    return true;
  }

  // Reads top-level property i, a scalar (PropertyPlan::scalar), as Property
  // would, without its questions; false when formatting must stop.
  bool Scalar(std::size_t i) {
    const PropertyPlan& pr = formatter_.plans_[i];
    if (pr.intForm != IntForm::kNone && !pr.special) {
      // Element's way for an integer, in short.
      if (Left() < pr.fixedSize) {
        Short(i, pr.fixedSize);
        return false;
      }
      const std::uint8_t* v = At();
      pos_ += pr.fixedSize;
      Integer(i, v, std::get<std::string>(*slots_[i].entry));
      Present(i);
      return true;
    }
    const PropertySchema& p = Schema(i);
    const Length len{
        p.length != 0 || (p.flags & property_flag::kParamFixedLength) != 0,
        p.length};
    return Single(i, len, std::get<std::string>(*slots_[i].entry));
  }

  // Reads the one value of top-level property i into `text`; false when
  // formatting must stop.
  bool Single(std::size_t i, const Length& len, std::string& text) {
    switch (Element(i, len, text)) {
      case Outcome::kText:
        Present(i);
        return true;
      case Outcome::kSkipped:
        return true;
      case Outcome::kStop:
        return false;
    }
    return false;
  }

  // Reads top-level property i; false when formatting must stop.
  bool Property(std::size_t i, StructList& structs) {
    const PropertySchema& p = Schema(i);
    if (!formatter_.plans_[i].fault.empty()) {
      Note(formatter_.plans_[i].fault);
      return false;
    }
    bool array = false;
    std::uint64_t n = 0;
    if (!Count(i, array, n)) return false;

    if (p.flags & property_flag::kStruct) {
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::size_t start = pos_;
        std::map<std::string, std::string> fields;
        for (std::size_t m = p.structStart; m < p.structStart + p.memberCount;
             ++m) {
          if (!Member(m, fields)) return false;
        }
        structs.push_back(std::move(fields));
        if (RunawayArray(i, start, n) || EmptyElementsSpent(i, start)) {
          return false;
        }
      }
      return true;
    }

    Length len;
    if (!ResolveLength(i, len)) return false;
    if (!array) {
      std::string scratch;  // for a name given twice
      return Single(
          i, len,
          slots_[i].entry ? std::get<std::string>(*slots_[i].entry) : scratch);
    }
    TextList list;
    bool skipped = false;
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::size_t start = pos_;
      std::string text;
      switch (Element(i, len, text)) {
        case Outcome::kText:
          list.push_back(std::move(text));
          break;
        case Outcome::kSkipped:
          skipped = true;
          break;
        case Outcome::kStop:
          return false;
      }
      if (RunawayArray(i, start, n) || EmptyElementsSpent(i, start)) {
        return false;
      }
    }
    if (!skipped && slots_[i].entry) {
      *slots_[i].entry = std::move(list);
      Present(i);
    }
    return true;
  }

  // Reads structure member m into `fields`. A member array's elements go
  // under "name[0]", "name[1]", ... since a structure's values are texts.
  bool Member(std::size_t m, std::map<std::string, std::string>& fields) {
    const PropertySchema& p = Schema(m);
    if (!formatter_.plans_[m].fault.empty()) {
      Note(formatter_.plans_[m].fault);
      return false;
    }
    bool array = false;
    std::uint64_t n = 0;
    Length len;
    if (!Count(m, array, n) || !ResolveLength(m, len)) return false;
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::size_t start = pos_;
      std::string text;
      switch (Element(m, len, text)) {
        case Outcome::kText:
          if (array) {
            fields.insert_or_assign(p.name + "[" + std::to_string(k) + "]",
                                    std::move(text));
          } else {
            fields.insert_or_assign(p.name, std::move(text));
          }
          break;
        case Outcome::kSkipped:
          break;
        case Outcome::kStop:
          return false;
      }
      if ((array && RunawayArray(m, start, n)) ||
          EmptyElementsSpent(m, start)) {
        return false;
      }
    }
    return true;
  }

  std::optional<FallbackText> AskFallback(std::size_t i, const Length& len) {
    if (fallback_ == nullptr) return std::nullopt;
    const FallbackRequest req{Schema(i), data_.subspan(pos_),
                              static_cast<std::uint32_t>(len.value),
                              pointerSize_};
    return fallback_->Render(req);
  }

  // Takes a fallback's answer; kStop if it claims bytes that are not there.
  Outcome TakeFallback(std::size_t i, FallbackText&& r, std::string& text) {
    if (r.consumed > Left()) {
      return Stop(i, "rendered from " + std::to_string(r.consumed) +
                         " bytes, " + std::to_string(Left()) + " left");
    }
    pos_ += r.consumed;
    text = std::move(r.text);
    return Outcome::kText;
  }

  // A UTF-16 string at the cursor: `units` code units when a length is
  // given (trailing padding after a NUL dropped), else up to a NUL or, when
  // the data ends first, to the end of the data.
  Outcome Utf16(std::size_t i, const Length& len, std::string& text) {
    if (len.given) {
      if (len.value > Left() / 2) {
        // Saturated: a length read from the data may be any 64-bit number.
        return Short(i,
                     len.value > UINT64_MAX / 2 ? UINT64_MAX : len.value * 2);
      }
      const auto units = static_cast<std::size_t>(len.value);
      base::AppendUtf16UntilNul(text, At(), units);
      pos_ += 2 * units;
      return Outcome::kText;
    }
    const std::size_t avail = Left() / 2;
    const std::size_t units = base::AppendUtf16UntilNul(text, At(), avail);
    if (units < avail) {
      pos_ += 2 * units + 2;
    } else {
      if (Left() % 2 != 0) {
        Note("etw: property " + Schema(i).name +
             ": string ends in half a character");
      }
      pos_ = data_.size();
    }
    return Outcome::kText;
  }

  Outcome Ansi(std::size_t i, const Length& len, bool utf8, std::string& text) {
    std::size_t n = 0, take = 0;
    if (len.given) {
      if (len.value > Left()) return Short(i, len.value);
      take = static_cast<std::size_t>(len.value);
      n = std::find(At(), At() + take, 0) - At();
    } else {
      n = std::find(At(), At() + Left(), 0) - At();
      take = n < Left() ? n + 1 : n;
    }
    if (utf8) {
      base::AppendValidUtf8(
          text, std::string_view(reinterpret_cast<const char*>(At()), n));
    } else {
      AppendAnsi(text, At(), n);
    }
    pos_ += take;
    return Outcome::kText;
  }

  enum class Counted { kUtf16, kAnsi, kBinary };

  // A string or binary after a 16-bit byte count.
  Outcome CountedValue(std::size_t i, Counted kind, bool bigEndian,
                       std::string& text) {
    if (Left() < 2) return Short(i, 2);
    const std::size_t n =
        bigEndian ? std::size_t{At()[0]} << 8 | At()[1] : Le16(At());
    if (2 + n > Left()) return Short(i, 2 + n);
    const std::uint8_t* p = At() + 2;
    switch (kind) {
      case Counted::kUtf16:
        base::AppendUtf16(text, p, n / 2);
        break;
      case Counted::kAnsi:
        AppendAnsi(text, p, n);
        break;
      case Counted::kBinary:
        AppendHexBytes(text, p, n);
        break;
    }
    pos_ += 2 + n;
    return Outcome::kText;
  }

  // The integer of property i (PropertyPlan::intForm is set) at `p`, shown by
  // the property's out-type.
  void Integer(std::size_t i, const std::uint8_t* p, std::string& text) {
    const PropertyPlan& pr = formatter_.plans_[i];
    const int size = pr.fixedSize;
    const std::uint64_t bits = LeN(p, size);
    const int shift = 64 - 8 * size;
    const auto value = static_cast<std::int64_t>(bits << shift) >> shift;
    // A later property may take its length or count from this one; a
    // negative number can be neither.
    if (!pr.intSigned || value >= 0) {
      slots_[i].number = bits;
      slots_[i].hasNumber = true;
    }
    switch (pr.intForm) {
      case IntForm::kUnsigned:
        return AppendDec(text, bits);
      case IntForm::kSigned:
        return AppendDec(text, value);
      case IntForm::kHex:
        return AppendHexNumber(text, bits);
      case IntForm::kBoolean:
        text = bits != 0 ? "true" : "false";
        return;
      case IntForm::kIPv4:
        return AppendIPv4(text, p);
      case IntForm::kPort:
        return AppendDec(text, unsigned{p[0]} << 8 | p[1]);
      case IntForm::kNone:
        return;
    }
  }

  Outcome Binary(std::size_t i, const Length& len, std::string& text) {
    const OutType out = formatter_.plans_[i].out;
    std::uint64_t n = len.value;
    if (!len.given && out == OutType::kIPv6) n = 16;
    if (n > Left()) return Short(i, n);
    const std::uint8_t* p = At();
    pos_ += static_cast<std::size_t>(n);
    if (out == OutType::kIPv6 && n == 16) {
      AppendIPv6(text, p);
    } else if (out == OutType::kIPv4 && n == 4) {
      AppendIPv4(text, p);
    } else if (out == OutType::kSocketAddress) {
      AppendSocketAddress(text, p, static_cast<std::size_t>(n));
    } else {
      AppendHexBytes(text, p, static_cast<std::size_t>(n));
    }
    return Outcome::kText;
  }

  Outcome Sid(std::size_t i, std::size_t skip, std::string& text) {
    if (Left() < skip) return Short(i, skip);
    const std::size_t size = SidSize(At() + skip, Left() - skip);
    if (size == 0) {
      if (Left() - skip < 8) return Short(i, skip + 8);
      return Stop(i, "not a valid SID");
    }
    if (skip + size > Left()) return Short(i, skip + size);
    AppendSid(text, At() + skip);
    pos_ += skip + size;
    return Outcome::kText;
  }

  // Renders the fixed-size value of property i at `v`.
  void Fixed(std::size_t i, const std::uint8_t* v, std::string& text) {
    if (formatter_.plans_[i].intForm != IntForm::kNone)
      return Integer(i, v, text);
    switch (Schema(i).inType) {
      case InType::kPointer:
        return AppendHexNumber(text, LeN(v, pointerSize_));
      case InType::kBoolean:
        text = Le32(v) != 0 ? "true" : "false";
        return;
      case InType::kFloat: {
        const std::uint32_t bits = Le32(v);
        float f;
        static_assert(sizeof f == sizeof bits);
        std::memcpy(&f, &bits, sizeof f);
        return AppendDec(text, f);
      }
      case InType::kDouble: {
        const std::uint64_t bits = Le64(v);
        double d;
        static_assert(sizeof d == sizeof bits);
        std::memcpy(&d, &bits, sizeof d);
        return AppendDec(text, d);
      }
      case InType::kGuid:
        return AppendGuid(text, v);
      case InType::kFiletime:
        return AppendFiletime(text, Le64(v));
      case InType::kSystemtime:
        return AppendSystemtime(text, v);
      case InType::kUnicodeChar:
        base::AppendUtf16(text, v, 1);
        return;
      case InType::kAnsiChar:
        return AppendAnsi(text, v, 1);
      default:
        return;
    }
  }

  // Reads one value of property i at the cursor into `text`.
  Outcome Element(std::size_t i, const Length& len, std::string& text) {
    const InType in = Schema(i).inType;
    const PropertyPlan& pr = formatter_.plans_[i];
    const OutType out = pr.out;
    if (pr.special) {
      if (auto r = AskFallback(i, len)) {
        return TakeFallback(i, std::move(*r), text);
      }
    }
    if (pr.fixedSize != 0) {  // the pointer size does not matter
      if (Left() < pr.fixedSize) return Short(i, pr.fixedSize);
      const std::uint8_t* v = At();
      pos_ += pr.fixedSize;
      Fixed(i, v, text);
      return Outcome::kText;
    }
    if ((in == InType::kPointer || in == InType::kWbemSid) &&
        pointerSize_ != 4 && pointerSize_ != 8) {
      return Stop(i, "pointer size " + std::to_string(pointerSize_) +
                         " is not supported");
    }
    if (const std::size_t size = FixedSize(in, pointerSize_); size != 0) {
      if (Left() < size) return Short(i, size);
      const std::uint8_t* v = At();
      pos_ += size;
      Fixed(i, v, text);
      return Outcome::kText;
    }
    switch (in) {
      case InType::kSid:
        return Sid(i, 0, text);
      case InType::kWbemSid:
        return Sid(i, 2 * static_cast<std::size_t>(pointerSize_), text);
      case InType::kUnicodeString:
        return Utf16(i, len, text);
      case InType::kAnsiString:
        return Ansi(i, len, IsUtf8(out), text);
      case InType::kNonNullTerminatedString: {
        if (len.given) return Utf16(i, len, text);
        const Outcome o = Utf16(i, Length{true, Left() / 2}, text);
        pos_ = data_.size();  // and a stray odd byte
        return o;
      }
      case InType::kNonNullTerminatedAnsiString:
        return Ansi(i, len.given ? len : Length{true, Left()}, IsUtf8(out),
                    text);
      case InType::kManifestCountedString:
      case InType::kCountedString:
        return CountedValue(i, Counted::kUtf16, false, text);
      case InType::kReversedCountedString:
        return CountedValue(i, Counted::kUtf16, true, text);
      case InType::kManifestCountedAnsiString:
      case InType::kCountedAnsiString:
        return CountedValue(i, Counted::kAnsi, false, text);
      case InType::kReversedCountedAnsiString:
        return CountedValue(i, Counted::kAnsi, true, text);
      case InType::kManifestCountedBinary:
        return CountedValue(i, Counted::kBinary, false, text);
      case InType::kBinary:
        return Binary(i, len, text);
      default:
        return Unknown(i, len, text);
    }
  }

  static bool IsUtf8(OutType t) {
    return t == OutType::kUtf8 || t == OutType::kJson;
  }

  // An in-type this formatter does not know: the fallback renders it, or it
  // is skipped when the schema gives its length (taken as bytes), or
  // formatting stops because the next property's place is unknown.
  Outcome Unknown(std::size_t i, const Length& len, std::string& text) {
    const auto code = std::to_string(static_cast<unsigned>(Schema(i).inType));
    if (auto r = AskFallback(i, len)) {
      return TakeFallback(i, std::move(*r), text);
    }
    if (!len.given) {
      return Stop(
          i, "in-type " + code + " is not supported and its size is unknown");
    }
    if (len.value > Left()) return Short(i, len.value);
    pos_ += static_cast<std::size_t>(len.value);
    Note("etw: property " + Schema(i).name + ": in-type " + code +
         " is not supported; skipped");
    return Outcome::kSkipped;
  }

  const Formatter& formatter_;
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int pointerSize_;
  Fallback* fallback_;
  Formatted result_;
  // One per property of the schema; on the stack for templates of usual
  // size.
  static constexpr std::size_t kInline = 32;
  Slot inlineSlots_[kInline];  // the first n set by the constructor
  std::unique_ptr<Slot[]> heapSlots_;
  Slot* slots_ = nullptr;
  std::size_t present_ = 0;          // top-level properties read
  std::uint64_t emptyElements_ = 0;  // elements read that took no bytes
};

Formatted Formatter::Format(std::span<const std::uint8_t> data, int pointerSize,
                            Fallback* fallback) const {
  return Reader(*this, data, pointerSize, fallback).Read();
}
}  // namespace sorix::etw
