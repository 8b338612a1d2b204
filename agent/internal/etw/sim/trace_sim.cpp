#include "agent/internal/etw/sim/trace_sim.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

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

// What follows the head: [.F{1,9}](Z|+HH:MM|-HH:MM), applied to `head`.
std::optional<base::Time> ParseRfc3339Tail(std::string_view s,
                                           std::int64_t head) {
  std::size_t pos = kRfc3339Head;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    for (; pos < s.size() && pos - first < 10 && s[pos] >= '0' && s[pos] <= '9';
         ++pos) {
      nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
    }
    const std::size_t n = pos - first;
    if (n == 0 || n > 9) return std::nullopt;
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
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

}  // namespace

bool IsBlankTraceLine(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

base::Result<Record> ParseTraceLine(std::string_view line) {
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
