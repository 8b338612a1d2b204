// The sensor key on every path the binary can take, fatal or not: it goes
// to the collector in the Authorization field and nowhere else: not to
// standard error or output, the log file, the output file, the spool or a
// request body. And a collector whose certificate nobody vouches for gets
// nothing: the batch is spooled.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/child.h"
#include "tests/fault_ingest.h"
#include "tests/fault_util.h"
#include "tests/ingest_server.h"
#include "tests/tls_transport.h"

namespace sorix::e2e {
namespace {

namespace fs = std::filesystem;
using testing::FaultIngest;
using testing::Reply;

// The two good keys differ so that a failed check names the source of the leaked key, the key file
// or the environment.
const std::string kFileKey = "sk-fault-file-4f1d9b";
const std::string kEnvKey = "sk-fault-env-77c2e0";
// A key with a line break inside: no valid header field can carry it.
const std::string kBrokenKeyA = "sk-fault-half-a91";
// The halves are separate constants because output that splits the key at its line break would
// never match the joined string; each half is searched for by itself.
const std::string kBrokenKeyB = "sk-fault-half-b37";
const std::string kSecrets[] = {kFileKey, kEnvKey, kBrokenKeyA, kBrokenKeyB};

const std::string kSampleTrace =
    std::string(SORIX_SOURCE_DIR) + "/examples/sample-trace.jsonl";

// `s` with every "{dir}" replaced by `dir`.
std::string expand(std::string s, const std::string& dir) {
  // Each search starts again from the front of the string, so the loop ends only because `dir`
  // does not itself contain "{dir}"; the 5 is the length of that placeholder.
  for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;) {
    s.replace(at, 5, dir);
  }
  return s;
}

// Builds a script that gives every request the same reply. With `hang` set, the server records
// `code` but sends no answer and holds the connection open.
FaultIngest::Script answer(int code, bool hang = false) {
  // Captures by value, since the script runs on connection threads long after this call has
  // returned.
  return [=](std::size_t) {
    Reply r;
    r.status = code;
    r.hang = hang;
    return r;
  };
}

TEST(FaultSecretsTest, KeyNeverLeavesTheAuthorizationField) {
  // These servers are shared by all cases, so their request lists grow over the whole loop and are
  // checked once after it. Their destructors stop them, which also cuts a connection that is still
  // held open.
  FaultIngest ok, unauthorized, failing, hanging, down;
  for (FaultIngest* s : {&ok, &unauthorized, &failing, &hanging, &down}) {
    ASSERT_TRUE(s->Start());
  }
  unauthorized.SetScript(answer(401));
  failing.SetScript(answer(500));
  // The status 0 never reaches the client; the connection is held until the client gives up.
  hanging.SetScript(answer(0, true));
  // Started first and then taken down, so it has a real port for its URL. SetUp returns only once
  // the listener is closed, so the runs below are refused from the start.
  down.SetUp(false);
  tempDir certDir;
  const std::string ca = certDir.path("ca.pem");
  auto tls = testing::TlsTransport::Make(ca);
  ASSERT_NE(tls, nullptr);
  testing::IngestServer selfSigned;
  ASSERT_TRUE(selfSigned.Start(tls));

  // The table fills this struct by position, so a new field belongs at the end with a default;
  // otherwise the values of every row shift.
  struct testCase {
    std::string name;
    std::vector<std::string> args;  // "{dir}" is the case's directory
    bool envKey = true;             // HP_SENSOR_KEY set
    int exit = 0;
    std::string shows;  // in standard error or the log: the path was taken
    std::vector<std::string> env = {};
    // Set only by the disk-full case, to 16 * 1024 = 16384 bytes.
    std::optional<rlim_t> fileSizeLimit = std::nullopt;
  };
  // The flags below keep "{dir}" unexpanded because each case gets its own directory, which does
  // not exist until the loop runs.
  const std::string coll = "--sink=collector";
  const std::string keyFile = "--key-file={dir}/key";
  const std::string spool = "--spool-dir={dir}/spool";
  const std::string log = "--log-file={dir}/sorix.log";
  auto url = [](const std::string& base) { return "--collector-url=" + base; };
  const std::vector<testCase> cases = {
      {"bad flag after the key file",
       {coll, keyFile, url(ok.BaseURL()), "--nope"},
       true,
       2,
       "flag provided but not defined: -nope"},
      {"bad boolean with the key in the environment",
       {coll, url(ok.BaseURL()), "--dry-run=maybe"},
       true,
       2,
       "invalid boolean value"},
      {"key file is a directory",
       {coll, "--key-file={dir}/keydir", url(ok.BaseURL()), log},
       true,
       1,
       "sink: "},
      {"key file missing",
       {coll, "--key-file={dir}/nokey", url(ok.BaseURL())},
       true,
       1,
       "sink: "},
      {"key file empty, key in the environment",
       {coll, "--key-file={dir}/emptykey", url(ok.BaseURL())},
       true,
       1,
       "sink: key file is empty"},
      {"spool dir cannot be made",
       {coll, keyFile, url(ok.BaseURL()), "--spool-dir={dir}/key/spool", log},
       true,
       1,
       "sink: collector: spool dir: "},
      {"collector URL that does not parse",
       {coll, keyFile, url("http://[::1"), spool, log},
       true,
       1,
       "sink: collector: URL has no host: \"http://[::1\""},
      {"collector URL without a scheme",
       {coll, keyFile, url("127.0.0.1:9"), spool, log},
       true,
       1,
       "sink: collector: URL must start with http:// or https://: "
       "\"127.0.0.1:9\""},
      {"collector down",
       {coll, url(down.BaseURL()), spool, log},
       true,
       0,
       "events failed (post: "},
      {"collector answers 401",
       {coll, keyFile, url(unauthorized.BaseURL()), spool, log},
       true,
       0,
       "ingest returned HTTP 401"},
      {"collector answers 500",
       {coll, url(failing.BaseURL()), spool},
       true,
       0,
       "ingest returned HTTP 500"},
      {"collector hangs",
       {coll, keyFile, url(hanging.BaseURL()), spool, log},
       true,
       0,
       "events failed (post: "},
      {"self-signed HTTPS collector",
       {coll, keyFile, url(selfSigned.BaseURL()), spool, log},
       true,
       0,
       "events failed (post: "},
      {"key with a line break inside",
       {coll, "--key-file={dir}/brokenkey", url(ok.BaseURL()), spool, log},
       false,
       1,
       "sink: collector: sensor key holds a control character"},
      {"spooling disabled",
       {coll, keyFile, url(down.BaseURL()), log},
       true,
       0,
       "collector: spooling disabled, dropping batch"},
      {"spool write fails (disk full)",
       {coll, keyFile, url(down.BaseURL()), spool},
       true,
       0,
       "collector: write spool ",
       {},
       16 * 1024},
      {"capture denied",
       {coll, keyFile, url(ok.BaseURL()), spool, log},
       true,
       1,
       "sorix: ",
       {"SORIX_SIM_DENY_TRACE=1"}},
      {"malformed trace",
       {coll, keyFile, url(ok.BaseURL()), spool, log},
       true,
       1,
       "invalid JSON",
       {"SORIX_SIM_TRACE={dir}/bad.jsonl"}},
      {"dry run",
       {coll, keyFile, url(ok.BaseURL()), "--dry-run", log},
       true,
       0,
       "dry-run: "},
      {"stdout sink with keys about",
       {"--sink=stdout", keyFile, url(ok.BaseURL())},
       true,
       0,
       "sink=stdout"},
      {"file sink with keys about",
       {"--sink=file", "--file={dir}/out.ndjson", keyFile, log},
       true,
       0,
       "sink=file"},
      {"delivered, logging to a file",
       {coll, keyFile, url(ok.BaseURL()), spool, log},
       true,
       0,
       "sink=collector"},
  };

  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    // Nothing named "x" is created; its parent is taken to get the path of the directory itself.
    const std::string d = fs::path(dir.path("x")).parent_path().string();
    // The blanks and the newline around the key must be stripped by the binary: the check on the
    // servers' side compares the whole field with "Bearer " plus the bare key.
    dir.write("key", "  " + kFileKey + "\n");
    // Only white space, which must count as empty. The case that uses it also sets the environment
    // key and still expects exit code 1, so an empty key file must not fall back to the
    // environment.
    dir.write("emptykey", " \r\n\t\n");
    // The first newline sits between the halves, where trimming the ends cannot remove it.
    dir.write("brokenkey", kBrokenKeyA + "\n" + kBrokenKeyB + "\n");
    fs::create_directory(dir.path("keydir"));
    // The sample and enough numbered records to outgrow the size limit.
    dir.write("trace.jsonl",
              readFile(kSampleTrace).value_or("") + numberedTrace(0, 200, 100));
    // Good records come before the broken line, so the parse error arises after valid input.
    dir.write("bad.jsonl", readFile(kSampleTrace).value_or("") + "{not json\n");

    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(a, d));
    // The case's own variables come first: the first of a name counts.
    std::vector<std::string> env;
    // For the malformed trace this puts its own SORIX_SIM_TRACE ahead of the general one added
    // below, and so bad.jsonl is read.
    for (const auto& e : c.env) env.push_back(expand(e, d));
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("SORIX_SIM_TRACE=" + d + "/trace.jsonl");
    if (c.envKey) env.push_back("HP_SENSOR_KEY=" + kEnvKey);

    const result r =
        runSorix({.args = args, .env = env, .fileSizeLimit = c.fileSizeLimit});
    // Cases without a log file yield an empty string here, and their messages are looked for in
    // standard error alone.
    const std::string logged = readFile(dir.path("sorix.log")).value_or("");
    EXPECT_TRUE(r.status.exited && r.status.code == c.exit)
        << describe(r.status) << "\n"
        << r.err << logged;
    // Without this check a case that stopped early for another reason could pass the secret search
    // without ever reaching the path it is named for.
    EXPECT_NE((r.err + logged).find(c.shows), std::string::npos)
        << "expected \"" << c.shows << "\" in\n"
        << r.err << logged;

    const spoolScan s = scanSpool(dir.path("spool"));
    const std::pair<std::string, std::string> outputs[] = {
        {"standard error", r.err},
        {"standard output", r.out},
        {"log file", logged},
        {"output file", readFile(dir.path("out.ndjson")).value_or("")},
        {"spool", s.allBytes},
    };
    // Every secret is searched for in every output, including those the case did not use, so a key
    // that turns up through an unexpected route is caught too.
    for (const auto& [where, text] : outputs) {
      for (const auto& secret : kSecrets) {
        EXPECT_EQ(text.find(secret), std::string::npos)
            << secret << " in the " << where << ":\n"
            << text.substr(0, 2000);
      }
    }
  }

  // The servers' side: the key only ever travelled as the bearer token.
  for (FaultIngest* server : {&ok, &unauthorized, &failing, &hanging}) {
    for (const auto& req : server->Requests()) {
      // Either key is accepted, as many cases supply both; this does not pin down which source
      // wins. The exact comparison also rejects leftover white space.
      EXPECT_TRUE(req.authorization == "Bearer " + kFileKey ||
                  req.authorization == "Bearer " + kEnvKey)
          << req.authorization;
      for (const auto& secret : kSecrets) {
        // A key inside a compressed body would not show up in the raw bytes, so the unpacked text
        // is searched as well. If unpacking failed, that text is empty and the raw search still
        // covers a body sent uncompressed.
        EXPECT_EQ(req.raw.find(secret), std::string::npos);
        EXPECT_EQ(req.ndjson.value_or("").find(secret), std::string::npos);
      }
    }
  }
  // The key travels in a request header, so no request at all means that this collector was never
  // given it.
  EXPECT_EQ(selfSigned.RequestCount(), 0u);
  selfSigned.Stop();
}

// The agent's own HTTP client trusts the system's certificate authorities
// only: a collector with a self-signed certificate never sees a request,
// and every record waits in the spool for a collector that can be trusted.
TEST(FaultTlsTest, SelfSignedCollectorGetsNothingAndTheBatchIsSpooled) {
  tempDir dir;
  // The path of ca.pem is not passed to the binary, neither by flag nor by environment.
  auto tls = testing::TlsTransport::Make(dir.path("ca.pem"));
  ASSERT_NE(tls, nullptr);
  testing::IngestServer server;
  ASSERT_TRUE(server.Start(tls));
  const std::string spool = dir.path("spool");
  const std::string log = dir.path("sorix.log");
  const result r = runSorix(
      {.args = {"--sink=collector", "--collector-url=" + server.BaseURL(),
                "--spool-dir=" + spool, "--log-file=" + log},
       .env = {
           "PATH=/usr/bin:/bin",
           "SORIX_SIM_TRACE=" + dir.write("trace.jsonl", numberedTrace(0, 700)),
           "HP_SENSOR_KEY=" + kEnvKey}});
  // A failed delivery is not fatal: the run must still end with exit code 0.
  ASSERT_TRUE(r.status.exited && r.status.code == 0) << describe(r.status);
  EXPECT_EQ(server.RequestCount(), 0u);
  const std::string logged = readFile(log).value_or("");
  EXPECT_NE(logged.find("events failed (post: "), std::string::npos) << logged;
  // Ties the failure to the certificate; a refused connection or a timeout could also produce the
  // "post" message above.
  EXPECT_NE(logged.find("certificate"), std::string::npos) << logged;

  const spoolScan s = scanSpool(spool);
  // The message is evaluated only when the check fails, so `problems[0]` is not touched while the
  // list is empty.
  EXPECT_TRUE(s.problems.empty()) << s.problems[0];
  // The trace holds records 0 to 699, and each number is looked up, so one lost record fails the
  // test and is named.
  for (long i = 0; i < 700; ++i) {
    ASSERT_EQ(s.records.count(i), 1u) << "record " << i << " not spooled";
  }
  server.Stop();
}

}  // namespace
}  // namespace sorix::e2e
