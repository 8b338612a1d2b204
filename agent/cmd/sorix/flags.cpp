#include "agent/cmd/sorix/flags.h"

#include <algorithm>
#include <array>
#include <optional>

#include "agent/internal/base/strings.h"

namespace sorix::cmd {
namespace {

// One option. Exactly one of `text` and `boolean` is set.
struct FlagDef {
  std::string_view name;
  std::string_view usage;
  // Pointers to members, not to a particular object, so one constant table serves any Options.
  // ParseFlags tests boolean first and otherwise writes through text without a check, so a row
  // that sets neither would dereference null.
  std::string Options::*text = nullptr;
  bool Options::*boolean = nullptr;
};

// In the order the program defines them; the listing sorts by name.
const std::array<FlagDef, 10> kFlags = {{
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

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Accepts just these spellings. Anything else, such as "yes" or an empty text, gives no value,
// which the caller reports as an error.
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

// Builds a fresh result, so options read before the error do not reach the caller.
ParseResult failure(std::string message) {
  ParseResult r;
  r.kind = ParseResult::Kind::kFailure;
  r.message = std::move(message);
  return r;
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

    const FlagDef* flag = findFlag(name);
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
        return failure("invalid boolean value " + base::Quote(*value) +
                       " for -" + std::string(name) + ": parse error");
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
  std::array<const FlagDef*, kFlags.size()> sorted;
  std::transform(kFlags.begin(), kFlags.end(), sorted.begin(),
                 [](const FlagDef& f) { return &f; });
  std::sort(
      sorted.begin(), sorted.end(),
      [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const FlagDef* f : sorted) {
    out.append("  -").append(f->name);
    if (f->text != nullptr) out.append(" string");
    out.append("\n    \t").append(f->usage);
    // Every boolean defaults to false, which the listing leaves out.
    if (f->text != nullptr && !(defs.*(f->text)).empty()) {
      out.append(" (default ").append(base::Quote(defs.*(f->text))).append(")");
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace sorix::cmd
