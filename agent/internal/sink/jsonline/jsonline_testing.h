// Helpers of the JSON line's tests: whole lines of small records, and a
// second, independent statement of the text rules to hold the line
// against.
#ifndef SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_TESTING_H_
#define SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "agent/internal/event/event.h"
#include "agent/internal/sink/jsonline/jsonline.h"

namespace sorix::sink::jsonline_testing {

inline std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h;
  for (const unsigned char c : s) {
    h += kHex[c >> 4];
    h += kHex[c & 15];
    h += ' ';
  }
  return h;
}

// The line of `ev`, which must encode.
inline std::string Line(const event::Event& ev) {
  std::string out;
  const auto r = AppendJSONLine(out, ev);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return out;
}

inline event::Event Minimal() {
  event::Event ev;
  ev.Kind = "k";
  return ev;
}

// The line of Minimal() with `host` as its host, and the host's JSON form.
inline event::Event WithHost(std::string_view host) {
  event::Event ev = Minimal();
  ev.Host = host;
  return ev;
}
inline std::string MinimalLineWithHost(std::string_view jsonHost) {
  return R"({"kind":"k","time":"1970-01-01T00:00:00Z","host":")" +
         std::string(jsonHost) + R"(","boot_ns":0})" + "\n";
}

// A second, independent statement of the text rules: decode each code point
// by value and check it, rather than by ranges of lead and continuation
// bytes. With `escape` false it gives the text that a JSON reader should get
// back from the line.
inline std::string Reference(std::string_view s, bool escape = true) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!escape) {
        out += static_cast<char>(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = cp << 6 | (cc & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      if (escape && cp == 0x2028) {
        out += "\\u2028";
      } else if (escape && cp == 0x2029) {
        out += "\\u2029";
      } else {
        out += s.substr(i, len);
      }
      i += len;
    }
  }
  return out;
}

// Random texts built from pieces that matter, compared with the reference
// and read back by a JSON parser.
inline std::string RandomText(std::mt19937& rng) {
  static const std::string_view kPieces[] = {
      "a",
      "Get-Process",
      " ",
      "\"",
      "\\",
      "<",
      ">",
      "&",
      "/",
      "\x7f",
      "\n",
      "\r\n",
      "\t",
      "\x01",
      "\x1f",
      std::string_view("\0", 1),
      "\u00e9",
      "\u20ac",
      "\U0001F600",
      "\u2028",
      "\u2029",
      "\ufffd",
      "\xFF",
      "\x80",
      "\xC3",
      "\xE2\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF0\x9F\x98",
      "0123456789abcdef",
  };
  std::uniform_int_distribution<std::size_t> count(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s;
  for (std::size_t n = count(rng); n > 0; --n) {
    if (rng() % 8 == 0) {
      s += static_cast<char>(byte(rng));
    } else {
      s += kPieces[pick(rng)];
    }
  }
  return s;
}

}  // namespace sorix::sink::jsonline_testing

#endif  // SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_TESTING_H_
