#include "agent/cmd/sorix/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace sorix::cmd {
namespace {

constexpr std::string_view kHost = "hp-07";

Options defaultsWith(const std::function<void(Options&)>& change) {
  Options o;
  o.host = std::string(kHost);
  if (change) change(o);
  return o;
}

TEST(ParseFlagsTest, SetsOptions) {
  struct testCase {
    std::string name;
    std::vector<std::string> args;
    std::function<void(Options&)> want;  // applied to the defaults
  };
  const std::vector<testCase> cases = {
      {"no arguments", {}, nullptr},
      {"two dashes and equals",
       {"--sink=file"},
       [](Options& o) { o.sink = "file"; }},
      {"one dash and equals",
       {"-sink=file"},
       [](Options& o) { o.sink = "file"; }},
      {"next argument",
       {"--sink", "collector"},
       [](Options& o) { o.sink = "collector"; }},
      {"one dash, next argument",
       {"-file", "out.ndjson"},
       [](Options& o) { o.file = "out.ndjson"; }},
      {"empty value after equals",
       {"--sink="},
       [](Options& o) { o.sink = ""; }},
      {"value keeps later equals",
       {"--collector-url=http://h/?a=b"},
       [](Options& o) { o.collectorURL = "http://h/?a=b"; }},
      {"value not trimmed",
       {"--host", " a b "},
       [](Options& o) { o.host = " a b "; }},
      {"next argument taken although it is a dash option",
       {"--file", "--sink=collector"},
       [](Options& o) { o.file = "--sink=collector"; }},
      {"next argument taken although it is --",
       {"--key-file", "--", "-dry-run"},
       [](Options& o) {
         o.keyFile = "--";
         o.dryRun = true;
       }},
      {"all text options",
       {"-iface", "eth0", "--collector-url=https://c:8443", "--key-file=k",
        "--spool-dir=s", "--log-file=l", "--host=h", "--file=f"},
       [](Options& o) {
         o.iface = "eth0";
         o.collectorURL = "https://c:8443";
         o.keyFile = "k";
         o.spoolDir = "s";
         o.logFile = "l";
         o.host = "h";
         o.file = "f";
       }},
      {"boolean by name",
       {"--dry-run", "-version"},
       [](Options& o) {
         o.dryRun = true;
         o.version = true;
       }},
      {"later value wins",
       {"--sink=file", "-sink", "collector", "--sink=x"},
       [](Options& o) { o.sink = "x"; }},
      {"later boolean wins", {"--dry-run", "--dry-run=false"}, nullptr},
      {"boolean never takes the next argument",
       {"-dry-run", "false", "--sink=file"},
       [](Options& o) { o.dryRun = true; }},
      {"stray word stops reading", {"stray", "--sink=file"}, nullptr},
      {"stray word after an option",
       {"--sink=file", "stray", "--file=x"},
       [](Options& o) { o.sink = "file"; }},
      {"lone dash stops reading", {"-", "--sink=file"}, nullptr},
      {"double dash stops reading", {"--", "--sink=file"}, nullptr},
      {"nothing read after a stop, not even a bad option",
       {"--dry-run", "--", "---bad", "--nope", "-h"},
       [](Options& o) { o.dryRun = true; }},
      {"empty argument stops reading", {"", "--sink=file"}, nullptr},
  };
  for (const testCase& c : cases) {
    const ParseResult r = ParseFlags(c.args, kHost);
    ASSERT_EQ(r.kind, ParseResult::Kind::kOptions)
        << c.name << ": message " << r.message;
    EXPECT_EQ(r.options, defaultsWith(c.want)) << c.name;
  }
}

TEST(ParseFlagsTest, BooleanSpellings) {
  struct testCase {
    std::string value;
    bool want;
  };
  const std::vector<testCase> cases = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const testCase& c : cases) {
    // Start from the opposite so that a value that is ignored shows.
    const ParseResult r = ParseFlags(
        {c.want ? "--version=0" : "--version", "--version=" + c.value}, kHost);
    ASSERT_EQ(r.kind, ParseResult::Kind::kOptions) << c.value;
    EXPECT_EQ(r.options.version, c.want) << c.value;
  }
}

TEST(ParseFlagsTest, Help) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--h"},
      {"-help"},
      {"--help"},
      {"-h=1"},
      {"--help=whatever"},
      {"--help="},
      {"--sink=file", "-h", "--nope"},
      {"--h", "---bad"},
  };
  for (const auto& args : cases) {
    const ParseResult r = ParseFlags(args, kHost);
    EXPECT_EQ(r.kind, ParseResult::Kind::kHelp) << testing::PrintToString(args);
  }
}

TEST(ParseFlagsTest, Failures) {
  struct testCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<testCase> cases = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--Sink=file"}, "flag provided but not defined: -Sink"},
      {{"--help-me"}, "flag provided but not defined: -help-me"},
      {{"--sink=file", "--x=", "--nope"}, "flag provided but not defined: -x"},
      {{"---sink=file"}, "bad flag syntax: ---sink=file"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"--sink"}, "flag needs an argument: -sink"},
      {{"--dry-run", "-log-file"}, "flag needs an argument: -log-file"},
      {{"--dry-run=yes"},
       "invalid boolean value \"yes\" for -dry-run: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"--dry-run=tRUE"},
       "invalid boolean value \"tRUE\" for -dry-run: parse error"},
      {{"--dry-run=\"x\"\t"},
       "invalid boolean value \"\\\"x\\\"\\t\" for -dry-run: parse error"},
  };
  for (const testCase& c : cases) {
    const ParseResult r = ParseFlags(c.args, kHost);
    ASSERT_EQ(r.kind, ParseResult::Kind::kFailure)
        << testing::PrintToString(c.args);
    EXPECT_EQ(r.message, c.message) << testing::PrintToString(c.args);
  }
}

TEST(UsageTest, ExactListing) {
  EXPECT_EQ(
      Usage("C:\\Program Files\\Sorix\\sorix.exe", "hp-07"),
      "Usage of C:\\Program Files\\Sorix\\sorix.exe:\n"
      "  -collector-url string\n"
      "    \tcollector base URL when --sink=collector, e.g. "
      "https://collector.example.com:8443\n"
      "  -dry-run\n"
      "    \tload/verify the capture backend then exit (CI)\n"
      "  -file string\n"
      "    \toutput path when --sink=file (default \"events.ndjson\")\n"
      "  -host string\n"
      "    \thoneypot host id stamped on every event (default \"hp-07\")\n"
      "  -iface string\n"
      "    \tnetwork interface for pcap-based capture (macOS/Windows); "
      "empty = auto\n"
      "  -key-file string\n"
      "    \tfile holding the sensor API key (preferred over "
      "$HP_SENSOR_KEY so it stays out of ps/argv)\n"
      "  -log-file string\n"
      "    \tappend logs to this file instead of stderr (for "
      "services/daemons, which have no console)\n"
      "  -sink string\n"
      "    \twhere events go: stdout | file | collector (default "
      "\"stdout\")\n"
      "  -spool-dir string\n"
      "    \tdirectory to spool events to when the collector is "
      "unreachable (recommended)\n"
      "  -version\n"
      "    \tprint the Sorix version and exit\n");
}

TEST(UsageTest, HostDefault) {
  struct testCase {
    std::string host;
    std::string line;  // the host usage line, "" when it shows no default
  };
  const std::vector<testCase> cases = {
      {"unknown", " (default \"unknown\")"},
      {"a\"b\\c", " (default \"a\\\"b\\\\c\")"},
      {"", ""},
  };
  for (const testCase& c : cases) {
    const std::string want = "    \thoneypot host id stamped on every event" +
                             c.line + "\n  -iface string\n";
    EXPECT_NE(Usage("sorix", c.host).find(want), std::string::npos)
        << "host " << testing::PrintToString(c.host) << "\n"
        << Usage("sorix", c.host);
  }
}

}  // namespace
}  // namespace sorix::cmd
