// Fuzz target: the trace line reader over any bytes, one line at a time,
// against a reference. The reference takes nlohmann-json's reading of the
// same line and applies the line format as trace_sim.h states it, in the
// plainest way: a regular expression for the time and a days-from-civil
// count for its instant. Both must agree on whether the line is a record;
// on a record, field by field; on an error, on the field it names. Whatever
// a line holds, an error has words and a time is a valid instant.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>

#include "agent/internal/etw/record.h"
#include "agent/internal/etw/sim/trace_sim.h"

namespace {

using nlohmann::json;
using sorix::etw::StructList;
using sorix::etw::TextList;
using sorix::etw::Value;

[[noreturn]] void Fail(const char* what, std::string_view line,
                       std::string_view detail = {}) {
  std::fprintf(stderr, "trace line: %s\nline: %.*s\n%.*s\n", what,
               static_cast<int>(line.size()), line.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// What the reference makes of a line: a record, or the field whose value
// is wrong ("" when the line is not a JSON object at all).
struct Expected {
  bool ok = false;
  std::string badField;
  std::string provider;
  std::uint64_t id = 0;
  std::uint64_t pid = 0;
  std::optional<std::int64_t> unixSeconds;
  std::uint32_t nanos = 0;
  std::optional<std::map<std::string, Value>> eventData, userData;
};

Expected Bad(std::string field) {
  Expected e;
  e.badField = std::move(field);
  return e;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// An RFC 3339 time as trace_sim.h takes it: seconds 00 to 59, up to nine
// fraction digits, "Z" or an offset of at most 23:59.
bool ParseTime(const std::string& s, std::int64_t& unix, std::uint32_t& ns) {
  static const std::regex kTime(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?)"
      R"(([Zz]|[+-]\d{2}:\d{2})$)");
  std::smatch m;
  if (!std::regex_match(s, m, kTime)) return false;
  const int year = std::stoi(m[1]), month = std::stoi(m[2]),
            day = std::stoi(m[3]), hour = std::stoi(m[4]),
            minute = std::stoi(m[5]), second = std::stoi(m[6]);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  ns = 0;
  if (m[7].matched) {
    std::string digits = m[7].str().substr(1);
    digits.resize(9, '0');
    ns = static_cast<std::uint32_t>(std::stoul(digits));
  }
  std::int64_t offset = 0;
  const std::string zone = m[8];
  if (zone != "Z" && zone != "z") {
    const int oh = std::stoi(zone.substr(1, 2)), om = std::stoi(zone.substr(4));
    if (oh > 23 || om > 59) return false;
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  unix = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
         second - offset;
  return true;
}

// A property map: texts, lists of texts (an empty list among them) or lists
// of objects of texts. False when a value is none of these.
bool Properties(const json& v, std::map<std::string, Value>& out) {
  for (const auto& item : v.items()) {
    const std::string& name = item.key();
    const json& p = item.value();
    if (p.is_string()) {
      out[name] = p.get<std::string>();
    } else if (p.is_array() && (p.empty() || p[0].is_string())) {
      TextList list;
      for (const auto& e : p) {
        if (!e.is_string()) return false;
        list.push_back(e.get<std::string>());
      }
      out[name] = list;
    } else if (p.is_array()) {
      StructList list;
      for (const auto& e : p) {
        if (!e.is_object()) return false;
        auto& fields = list.emplace_back();
        for (const auto& field : e.items()) {
          if (!field.value().is_string()) return false;
          fields[field.key()] = field.value().get<std::string>();
        }
      }
      out[name] = list;
    } else {
      return false;
    }
  }
  return true;
}

Expected Reference(std::string_view line) {
  const json doc = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Bad("");
  Expected e;
  if (!doc.contains("provider") || !doc["provider"].is_string()) {
    return Bad("provider");
  }
  e.provider = doc["provider"].get<std::string>();
  if (!doc.contains("id") || !doc["id"].is_number_unsigned() ||
      doc["id"].get<std::uint64_t>() > 65535) {
    return Bad("id");
  }
  e.id = doc["id"].get<std::uint64_t>();
  if (doc.contains("pid")) {
    if (!doc["pid"].is_number_unsigned() ||
        doc["pid"].get<std::uint64_t>() > 4294967295u) {
      return Bad("pid");
    }
    e.pid = doc["pid"].get<std::uint64_t>();
  }
  if (doc.contains("time") && !doc["time"].is_null()) {
    if (!doc["time"].is_string()) return Bad("time");
    const std::string t = doc["time"].get<std::string>();
    if (!t.empty()) {
      std::int64_t unix = 0;
      if (!ParseTime(t, unix, e.nanos)) return Bad("time");
      e.unixSeconds = unix;
    }
  }
  for (const char* field : {"event_data", "user_data"}) {
    auto& map =
        std::string_view(field) == "event_data" ? e.eventData : e.userData;
    if (!doc.contains(field) || doc[field].is_null()) continue;
    if (!doc[field].is_object()) return Bad(field);
    map.emplace();
    if (!Properties(doc[field], *map)) return Bad(field);
  }
  e.ok = true;
  return e;
}

bool SameMap(const std::optional<sorix::etw::PropertyMap>& got,
             const std::optional<std::map<std::string, Value>>& want) {
  if (got.has_value() != want.has_value()) return false;
  if (!got) return true;
  if (got->size() != want->size()) return false;
  auto w = want->begin();
  for (const auto& [name, value] : *got) {
    if (name != w->first || value != w->second) return false;
    ++w;
  }
  return true;
}

void Compare(std::string_view line) {
  const auto got = sorix::etw::ParseTraceLine(line);
  if (!got && got.error().message().empty()) {
    Fail("an error without words", line);
  }
  if (got && got->created && got->created->nanos >= 1'000'000'000) {
    Fail("a time with more than a second of nanoseconds", line);
  }
  const Expected want = Reference(line);
  if (got.has_value() != want.ok) {
    Fail(want.ok ? "refused a record the reference reads"
                 : "read a record the reference refuses",
         line, got ? want.badField : got.error().message());
  }
  if (!got) {
    // The error names the field the reference found wrong.
    const std::string& msg = got.error().message();
    const bool named = want.badField.empty()
                           ? msg == "invalid JSON" || msg == "not a JSON object"
                           : msg.find("\"" + want.badField + "\"") == 0 ||
                                 msg == "missing \"" + want.badField + "\"";
    if (!named) Fail("an error about another field", line, msg);
    return;
  }
  const sorix::etw::Record& r = *got;
  if (r.provider != want.provider) Fail("provider", line);
  if (r.id != want.id) Fail("id", line);
  if (r.pid != want.pid) Fail("pid", line);
  if (r.created.has_value() != want.unixSeconds.has_value() ||
      (r.created &&
       (r.created->unixSeconds != *want.unixSeconds ||
        r.created->nanos != want.nanos || r.created->offsetSeconds != 0))) {
    Fail("time", line);
  }
  if (!SameMap(r.eventData, want.eventData)) Fail("event_data", line);
  if (!SameMap(r.userData, want.userData)) Fail("user_data", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    Compare(input.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
