// Helpers of the fault-injection tests: traces whose records each carry a
// number of their own (in the DNS query name), a FIFO to feed the binary at
// the test's pace, and a scan of the spool directory that says which
// records it holds and whether every spool file is whole NDJSON.
#ifndef SORIX_TESTS_FAULT_UTIL_H_
#define SORIX_TESTS_FAULT_UTIL_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/child.h"
#include "tests/fault_ingest.h"

namespace sorix::e2e {

inline constexpr std::string_view kQNameSuffix = ".fault.test";

// What a record's padding is made of: one letter over and over, which
// gzip shrinks to almost nothing, or hex digits drawn from the record's
// number, which it shrinks only by half, so that a batch's compressed body
// grows with its records as real captures do.
enum class Padding { kLetters, kNoise };

// Trace lines of DNS queries numbered [from, to); each query name is
// "q<number>" padded with `pad` characters and ends in kQNameSuffix.
inline std::string numberedTrace(long from, long to, std::size_t pad = 0,
                                 Padding kind = Padding::kLetters) {
  std::string out;
  std::string padding(pad, 'x');
  for (long i = from; i < to; ++i) {
    if (kind == Padding::kNoise) {
      // splitmix64 over the record number: the same trace every run.
      std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15u;
      for (std::size_t k = 0; k < pad; ++k) {
        if (k % 16 == 0) {
          x += 0x9E3779B97F4A7C15u;
          x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
          x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
          x ^= x >> 31;
        }
        padding[k] = "0123456789abcdef"[(x >> (4 * (k % 16))) & 15];
      }
    }
    out += R"({"provider":"Microsoft-Windows-DNS-Client","id":3006,)"
           R"("pid":1880,"time":"2025-03-14T09:26:54.0113208Z",)"
           R"("event_data":{"QueryName":"q)";
    out += std::to_string(i);
    out += padding.empty() ? "" : "-" + padding;
    out += kQNameSuffix;
    out += "\"}}\n";
  }
  return out;
}

// The record number in one NDJSON line, or nullopt when the line is not a
// JSON object holding a numbered query name.
inline std::optional<long> recordNumber(std::string_view line) {
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("dns")) {
    return std::nullopt;
  }
  const auto& q = j["dns"]["qname"];
  if (!q.is_string()) return std::nullopt;
  const std::string s = q.get<std::string>();
  if (!s.starts_with("q") || !s.ends_with(kQNameSuffix)) return std::nullopt;
  long n = -1;
  const auto [p, ec] = std::from_chars(s.data() + 1, s.data() + s.size(), n);
  if (ec != std::errc()) return std::nullopt;
  return n;
}

// The numbers of the records in an NDJSON block. Every line must end in a
// line feed and hold a numbered record; each problem found is added to
// `problems`, prefixed with `where`.
inline std::vector<long> numbersIn(std::string_view ndjson,
                                   const std::string& where,
                                   std::vector<std::string>& problems) {
  std::vector<long> out;
  std::size_t start = 0;
  while (start < ndjson.size()) {
    const std::size_t nl = ndjson.find('\n', start);
    if (nl == std::string_view::npos) {
      problems.push_back(where + ": last line has no line feed (partial)");
      break;
    }
    const auto n = recordNumber(ndjson.substr(start, nl - start));
    if (n) {
      out.push_back(*n);
    } else {
      problems.push_back(where + ": line at byte " + std::to_string(start) +
                         " is not a whole record");
    }
    start = nl + 1;
  }
  return out;
}

// What the spool directory holds.
struct spoolScan {
  std::vector<std::string> files;     // the *.ndjson names
  std::vector<std::string> tmpFiles;  // any other entries
  std::map<long, int> records;        // record number -> copies in files
  std::map<std::string, std::vector<long>> byFile;  // the same, per file
  std::vector<long> tmpRecords;       // numbers seen in whole lines of others
  std::vector<std::string> problems;  // partial or unreadable spool files
  std::string allBytes;               // every entry's content, concatenated
};

// With `seen`, entries named there are skipped and the others are added,
// so that a test that scans again and again reads each name once (the
// newest spool file may still be rewritten whole when a small batch joins
// it: scan without `seen` for the final contents).
inline spoolScan scanSpool(const std::string& dir,
                           std::set<std::string>* seen = nullptr) {
  namespace fs = std::filesystem;
  spoolScan s;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (seen != nullptr && !seen->insert(name).second) continue;
    const auto body = readFile(e.path().string());
    if (!body) {
      s.problems.push_back(name + ": unreadable");
      continue;
    }
    s.allBytes += *body;
    if (name.ends_with(".ndjson")) {
      s.files.push_back(name);
      auto& numbers = s.byFile[name];
      numbers = numbersIn(*body, name, s.problems);
      for (long n : numbers) ++s.records[n];
    } else {
      // A batch cut short by a kill: only its whole lines count.
      s.tmpFiles.push_back(name);
      std::vector<std::string> ignored;
      for (long n : numbersIn(*body, name, ignored)) s.tmpRecords.push_back(n);
    }
  }
  return s;
}

// Delivery figures of one run: `sent` records went into the trace.
struct tally {
  long sent = 0;
  long delivered = 0;   // distinct records the collector accepted
  long duplicated = 0;  // accepted copies beyond the first
  long spooled = 0;     // distinct records only in the spool
  long lost = 0;        // neither accepted nor spooled
  std::vector<long> lostSample;

  std::string str() const {
    std::string out = "sent=" + std::to_string(sent) +
                      " delivered=" + std::to_string(delivered) +
                      " duplicated=" + std::to_string(duplicated) +
                      " spooled=" + std::to_string(spooled) +
                      " lost=" + std::to_string(lost);
    for (std::size_t i = 0; i < lostSample.size(); ++i) {
      out += (i == 0 ? " (e.g. " : ", ") + std::to_string(lostSample[i]);
    }
    return lostSample.empty() ? out : out + ")";
  }
};

// Counts records [from, to) against what `server` accepted and what the
// spool holds. Bodies the server could not unpack or parse go to
// `problems`.
inline tally count(long from, long to,
                   const std::vector<testing::FaultIngest::Seen>& requests,
                   const spoolScan& spool, std::vector<std::string>& problems) {
  std::map<long, int> accepted;
  for (const auto& r : requests) {
    if (!r.accepted()) continue;
    if (!r.ndjson) {
      problems.push_back("request " + std::to_string(r.n) + ": not gzip");
      continue;
    }
    for (long n :
         numbersIn(*r.ndjson, "request " + std::to_string(r.n), problems)) {
      ++accepted[n];
    }
  }
  tally t;
  t.sent = to - from;
  for (long i = from; i < to; ++i) {
    const auto a = accepted.find(i);
    if (a != accepted.end()) {
      ++t.delivered;
      t.duplicated += a->second - 1;
    } else if (spool.records.contains(i)) {
      ++t.spooled;
    } else {
      ++t.lost;
      if (t.lostSample.size() < 5) t.lostSample.push_back(i);
    }
  }
  for (const auto& [n, copies] : accepted) {
    if (n < from || n >= to) {
      problems.push_back("accepted record " + std::to_string(n) +
                         " that was never in the trace");
    }
  }
  return t;
}

// The sensor key of the fault-injection runs.
inline const std::string kKey = "sk-fault-5a7e0c";

// The command line of a collector run posting to `url`, spooling into
// `spool` (none when empty) and logging to `log`.
inline std::vector<std::string> collectorArgs(const std::string& url,
                                              const std::string& spool,
                                              const std::string& log) {
  std::vector<std::string> args = {"--sink=collector", "--host=hp-fault",
                                   "--collector-url=" + url,
                                   "--log-file=" + log};
  if (!spool.empty()) args.push_back("--spool-dir=" + spool);
  return args;
}

inline std::vector<std::string> collectorEnv(const std::string& trace) {
  return {"PATH=/usr/bin:/bin", "SORIX_SIM_TRACE=" + trace,
          "HP_SENSOR_KEY=" + kKey};
}

// The first ten problems, one a line, for a failure message.
inline std::string joinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (std::size_t i = 0; i < problems.size() && i < 10; ++i) {
    out += "  " + problems[i] + "\n";
  }
  return out;
}

inline std::size_t occurrences(const std::string& text,
                               std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos;
       at += needle.size()) {
    ++n;
  }
  return n;
}

// A run with an empty trace and the ingest accepting everything: the
// sink's final flush finds nothing new and drains the spool. `url` is where
// the agent posts: the ingest itself, or a front door before it.
inline void drainRun(testing::FaultIngest& server, const std::string& spool,
                     const std::string& log, const tempDir& dir,
                     const std::string& url = "") {
  server.SetScript([](std::size_t) { return testing::Reply{}; });
  server.SetUp(true);
  const result r = runSorix(
      {.args = collectorArgs(url.empty() ? server.BaseURL() : url, spool, log),
       .env = collectorEnv(dir.write("empty.jsonl", ""))});
  EXPECT_TRUE(r.status.exited && r.status.code == 0)
      << "drain run: " << describe(r.status) << "\n"
      << r.err;
}

// Prints a figure line for the lead and keeps it in the XML report.
inline void report(const std::string& scenario, const tally& t,
                   const std::string& extra = "") {
  const std::string line = t.str() + extra;
  std::printf("[ FIGURES  ] %s: %s\n", scenario.c_str(), line.c_str());
  ::testing::Test::RecordProperty(scenario, line);
}

// Bytes in the pipe behind `fd` (either end) that its reader has not taken;
// -1 when that cannot be told.
inline int unreadBytes(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A named pipe the binary reads its trace from, written at the test's pace.
// The binary opens it without waiting for a writer and reads until the last
// writer has gone, so Close() ends the capture.
class traceFifo {
 public:
  explicit traceFifo(std::string path) : path_(std::move(path)) {
    ok_ = ::mkfifo(path_.c_str(), 0600) == 0;
  }
  ~traceFifo() { Close(); }
  traceFifo(const traceFifo&) = delete;
  traceFifo& operator=(const traceFifo&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // Waits until the reader has opened the FIFO; false if it never does.
  bool Open() {
    eventually([&] {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd_ >= 0;
    });
    if (fd_ < 0) return false;
    return ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) == 0;
  }

  // Waits until the reader has taken every byte written so far; false if
  // it never does.
  bool WaitUntilRead() const {
    return eventually([&] { return unreadBytes(fd_) == 0; });
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  bool ok_ = false;
  int fd_ = -1;
};

}  // namespace sorix::e2e

#endif  // SORIX_TESTS_FAULT_UTIL_H_
