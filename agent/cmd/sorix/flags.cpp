#include "agent/cmd/sorix/flags.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace sorix::cmd {
namespace {

// One option. Exactly one of `text` and `boolean` is set.
struct flagDef {
  std::string_view name;
  std::string_view usage;
  std::string Options::*text = nullptr;
  bool Options::*boolean = nullptr;
};

// In the order the program defines them; the listing sorts by name.
const std::array<flagDef, 10> kFlags = {{
    {"sink", "where events go: stdout | file | collector", &Options::sink},
    {"file", "output path when --sink=file", &Options::file},
    {"host", "honeypot host id stamped on every event", &Options::host},
    {"dry-run", "load/verify the capture backend then exit (CI)", nullptr,
     &Options::dryRun},
    {"iface",
     "network interface for pcap-based capture (macOS/Windows); empty = auto",
     &Options::iface},
    {"collector-url",
     "collector base URL when --sink=collector, e.g. "
     "https://collector.example.com:8443",
     &Options::collectorURL},
    {"key-file",
     "file holding the sensor API key (preferred over $HP_SENSOR_KEY so it "
     "stays out of ps/argv)",
     &Options::keyFile},
    {"spool-dir",
     "directory to spool events to when the collector is unreachable "
     "(recommended)",
     &Options::spoolDir},
    {"log-file",
     "append logs to this file instead of stderr (for services/daemons, "
     "which have no console)",
     &Options::logFile},
    {"version", "print the Sorix version and exit", nullptr, &Options::version},
}};

const flagDef* findFlag(std::string_view name) {
  for (const flagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" ||
      v == "True") {
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" ||
      v == "False") {
    return false;
  }
  return std::nullopt;
}

Options defaults(std::string_view defaultHost) {
  Options o;
  o.host = std::string(defaultHost);
  return o;
}

ParseResult failure(std::string message) {
  ParseResult r;
  r.kind = ParseResult::Kind::kFailure;
  r.message = std::move(message);
  return r;
}

// Decodes one UTF-8 sequence at the start of `s` (non-empty). Gives the
// code point and its length, or nullopt for a byte that does not begin a
// valid sequence (overlong forms, surrogates and values above U+10FFFF are
// invalid).
std::optional<std::pair<char32_t, std::size_t>> decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair<char32_t, std::size_t>{r, n};
}

// Non-ASCII characters that Go does not print as they are: controls,
// spaces other than U+0020, format characters, private use and
// non-characters. Unassigned code points need the full Unicode tables and
// are treated as printable.
bool printable(char32_t r) {
  struct span {
    char32_t lo, hi;
  };
  static constexpr span kHidden[] = {
      {0x80, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},
      {0x61C, 0x61C},      {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},      {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF
  for (const span& s : kHidden) {
    if (r >= s.lo && r <= s.hi) return false;
  }
  return true;
}

void appendHex(std::string& out, char prefix, std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", prefix, digits, v);
  out += buf;
}

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args,
                       std::string_view defaultHost) {
  ParseResult result;
  result.options = defaults(defaultHost);
  Options& opts = result.options;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // The name is at least one byte long, so "=" at 0 was ruled out above.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const flagDef* flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        ParseResult help;
        help.kind = ParseResult::Kind::kHelp;
        return help;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }

    if (flag->boolean != nullptr) {
      if (!value) {
        opts.*(flag->boolean) = true;
        continue;
      }
      const std::optional<bool> b = parseBool(*value);
      if (!b) {
        return failure("invalid boolean value " + Quote(*value) + " for -" +
                       std::string(name) + ": parse error");
      }
      opts.*(flag->boolean) = *b;
      continue;
    }

    if (!value) {
      if (i + 1 == args.size()) {
        return failure("flag needs an argument: -" + std::string(name));
      }
      value = args[++i];  // taken whatever it looks like
    }
    opts.*(flag->text) = std::string(*value);
  }
  return result;
}

std::string Usage(std::string_view program, std::string_view defaultHost) {
  const Options defs = defaults(defaultHost);
  std::array<const flagDef*, kFlags.size()> sorted;
  std::transform(kFlags.begin(), kFlags.end(), sorted.begin(),
                 [](const flagDef& f) { return &f; });
  std::sort(
      sorted.begin(), sorted.end(),
      [](const flagDef* a, const flagDef* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const flagDef* f : sorted) {
    out.append("  -").append(f->name);
    if (f->text != nullptr) out.append(" string");
    out.append("\n    \t").append(f->usage);
    // Every boolean defaults to false, which the listing leaves out.
    if (f->text != nullptr && !(defs.*(f->text)).empty()) {
      out.append(" (default ").append(Quote(defs.*(f->text))).append(")");
    }
    out.push_back('\n');
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto rune = decodeRune(s);
    if (!rune) {
      appendHex(out, 'x', static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const auto [r, n] = *rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 ? printable(r) : (r >= 0x20 && r < 0x7F)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            appendHex(out, 'x', r, 2);
          } else if (r < 0x10000) {
            appendHex(out, 'u', r, 4);
          } else {
            appendHex(out, 'U', r, 8);
          }
      }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

}  // namespace sorix::cmd
