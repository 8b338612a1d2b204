// The command line: ten options read the way Go's flag package reads them
// (one or two dashes, "=value" or the next argument, booleans only with "=",
// reading stops at the first non-option), and the usage listing. Pure
// functions: the caller prints and exits, so tests compare exact text.
#ifndef SORIX_AGENT_CMD_SORIX_FLAGS_H_
#define SORIX_AGENT_CMD_SORIX_FLAGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace sorix::cmd {

// The options with their defaults. `host` has no fixed default: the caller
// passes the host name it found at start-up.
struct Options {
  std::string sink = "stdout";
  std::string file = "events.ndjson";
  std::string host;
  bool dryRun = false;
  std::string iface;
  std::string collectorURL;
  std::string keyFile;
  std::string spoolDir;
  std::string logFile;
  bool version = false;

  bool operator==(const Options&) const = default;
};

struct ParseResult {
  enum class Kind {
    kOptions,  // `options` holds what the command line set
    kHelp,     // -h or -help: print the listing, exit 0
    kFailure,  // print `message`, a line feed and the listing, exit 2
  };
  Kind kind = Kind::kOptions;
  Options options;
  std::string message;  // kFailure only, without a line feed
};

// Reads `args`, the arguments after the program's name. `defaultHost` is
// the default of the host option.
ParseResult ParseFlags(const std::vector<std::string>& args,
                       std::string_view defaultHost);

// The usage listing, from "Usage of PROGRAM:" to the last line feed.
std::string Usage(std::string_view program, std::string_view defaultHost);

}  // namespace sorix::cmd

#endif  // SORIX_AGENT_CMD_SORIX_FLAGS_H_
