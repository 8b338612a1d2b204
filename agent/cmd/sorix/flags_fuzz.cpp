// Fuzz target: the command line. Any argv ends in help, a failure with one
// of the parser's messages, or options; never a crash. Options read from an
// argv are read the same again when written back as "--name=value", and
// are not changed by anything after the first non-option.
//
// Input: NUL-separated texts, the first the default host, the rest argv.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cmd/sorix/flags.h"

namespace {

using sorix::cmd::Options;
using sorix::cmd::ParseFlags;
using sorix::cmd::ParseResult;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "flags: %s\n", what);
  std::abort();
}

std::vector<std::string> Written(const Options& o) {
  return {"--sink=" + o.sink,
          "--file=" + o.file,
          "--host=" + o.host,
          std::string("--dry-run=") + (o.dryRun ? "true" : "false"),
          "--iface=" + o.iface,
          "--collector-url=" + o.collectorURL,
          "--key-file=" + o.keyFile,
          "--spool-dir=" + o.spoolDir,
          "--log-file=" + o.logFile,
          std::string("-version=") + (o.version ? "1" : "0")};
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  const std::string host = parts.front();
  const std::vector<std::string> args(parts.begin() + 1, parts.end());

  const ParseResult r = ParseFlags(args, host);
  switch (r.kind) {
    case ParseResult::Kind::kHelp:
      return 0;
    case ParseResult::Kind::kFailure:
      if (!StartsWith(r.message, "bad flag syntax: ") &&
          !StartsWith(r.message, "flag provided but not defined: -") &&
          !StartsWith(r.message, "invalid boolean value ") &&
          !StartsWith(r.message, "flag needs an argument: -")) {
        Fail("a failure without one of the parser's messages");
      }
      return 0;
    case ParseResult::Kind::kOptions:
      break;
    default:
      Fail("a result of no known kind");
  }

  const ParseResult again = ParseFlags(Written(r.options), "other host");
  if (again.kind != ParseResult::Kind::kOptions || again.options != r.options) {
    Fail("options written back read differently");
  }
  std::vector<std::string> more = args;
  more.push_back("stop");
  more.push_back("-no-such-flag");
  const ParseResult after = ParseFlags(more, host);
  if (after.kind != ParseResult::Kind::kOptions || after.options != r.options) {
    Fail("arguments after the first non-option changed the options");
  }
  if (sorix::cmd::Usage("sorix", host).find("Usage of sorix:\n") != 0) {
    Fail("the listing does not start with its heading");
  }
  return 0;
}
