// The traffic of a busy honeypot under attack, made up for the benchmarks:
// one stream of events, written either as the stand-in's JSON trace (one
// object a line) or as a binary ETW trace log (.etl) with the events' real
// binary layouts. Both forms of the same stream make the same records, so
// the agent writes the same lines for either.
//
// The mix, drawn per event: 40% DNS queries (DNS-Client 3006), 30% TCP
// connects (Kernel-Network 12 for IPv4, 28 for IPv6), 20% process starts
// (Kernel-Process 1, version 2) with kernel device paths of varied length,
// 10% PowerShell script blocks (4104) of 100 B to 64 KiB (most are short,
// one in twenty is long) with quotes, angle brackets, ampersands and
// non-ASCII text. A block longer than kScriptPartChars UTF-16 characters is
// logged in parts, MessageNumber 1 to MessageTotal with one ScriptBlockId,
// as PowerShell logs a block too long for one ETW event; each part is an
// event of its own, taking the next events' turns.
//
// Every event can be told apart from every other in the output: times rise
// strictly (100 ns steps at least), DNS query names and script blocks carry
// the event's number, and process starts have a process ID of their own.
// The same seed gives the same events on every machine.
#ifndef SORIX_BENCH_TRACE_GEN_H_
#define SORIX_BENCH_TRACE_GEN_H_

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/sim/etl_writer.h"

namespace sorix::bench {

inline constexpr std::size_t kScriptPartChars = 16384;

struct DnsQuery {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t options = 0;
  std::string servers;
  std::uint32_t isNetwork = 0;
  std::uint32_t networkIndex = 0;
  std::uint32_t interfaceIndex = 0;
  std::uint32_t isAsync = 0;
};

struct TcpConnect {
  bool v6 = false;
  std::uint32_t pid = 0;  // the "PID" property: the connecting process
  // The first 4 bytes of an IPv4 address; network byte order.
  std::array<std::uint8_t, 16> daddr{};
  std::array<std::uint8_t, 16> saddr{};
  std::string daddrText;  // as a person reads it
  std::string saddrText;
  std::uint16_t dport = 0;  // host numbers; network order in the event
  std::uint16_t sport = 0;
  std::uint16_t mss = 0;
};

struct ProcessStart {
  std::uint32_t processId = 0;
  std::uint32_t parent = 0;
  bool parentInHex = false;  // how the JSON trace writes it
  std::uint32_t session = 0;
  std::string image;
  std::uint32_t checksum = 0;
  std::uint32_t timeDateStamp = 0;
};

struct ScriptBlock {
  bool core = false;  // PowerShellCore rather than Windows PowerShell
  std::int32_t number = 1;
  std::int32_t total = 1;
  std::string text;
  bool escaped = false;  // the JSON trace writes it with \u escapes
  std::string id;
  std::string path;
};

enum class Kind { kDns, kConnect4, kConnect6, kProcess, kScript };
inline constexpr int kKinds = 5;
const char* KindName(Kind k);  // "dns", "connect4", ...

struct TraceEvent {
  std::uint64_t ticks = 0;  // FILETIME
  std::uint32_t pid = 0;    // the header's: who logged it
  std::variant<DnsQuery, TcpConnect, ProcessStart, ScriptBlock> body;

  Kind kind() const;
};

class TraceGenerator {
 public:
  explicit TraceGenerator(std::uint64_t seed);

  // The event of number `n` (0, 1, 2, ... in turn). Valid until the next
  // call.
  const TraceEvent& Next(std::uint64_t n);

  // The FILETIME before the first event.
  static constexpr std::uint64_t kStartTicks =
      133864180140000000ULL;  // 2025-03-14T09:26:54Z

  // SplitMix64: small, fast and the same everywhere.
  class Rng {
   public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t Next();
    std::uint64_t Below(std::uint64_t n);  // uniform in [0, n); n > 0
    std::uint64_t Range(std::uint64_t lo, std::uint64_t hi) {
      return lo + Below(hi - lo + 1);
    }
    bool OneIn(std::uint64_t n) { return Below(n) == 0; }
    template <typename T, std::size_t N>
    const T& Pick(const T (&a)[N]) {
      return a[Below(N)];
    }

   private:
    std::uint64_t s_;
  };

 private:
  void Dns(std::uint64_t n);
  void Connect();
  void Process(std::uint64_t n);
  void Script(std::uint64_t n);

  Rng rng_;
  std::uint64_t ticks_ = kStartTicks;
  TraceEvent ev_;
  std::deque<TraceEvent> parts_;  // of a long script block, still to come
};

// The event's line of the JSON trace, with its line feed.
void AppendJsonLine(std::string& out, const TraceEvent& e);

// What the .etl form of an event is: the provider's GUID and name, the
// event descriptor, and its user data as the provider lays it out.
etw::EtlEventHeader EtlHeader(const TraceEvent& e);
const char* ProviderName(const TraceEvent& e);
void AppendUserData(std::vector<std::uint8_t>& out, const TraceEvent& e);

// A binary trace log of generated events: 64 KiB buffers on two processors
// in turn, a 10 MHz QPC clock that started at kStartTicks.
class EtlTraceWriter {
 public:
  static base::Result<EtlTraceWriter> Create(etw::EtlWriter::Output out);
  base::Result<void> Add(const TraceEvent& e);
  base::Result<void> Finish() { return w_.Finish(); }

 private:
  explicit EtlTraceWriter(etw::EtlWriter w) : w_(std::move(w)) {}
  etw::EtlWriter w_;
  std::vector<std::uint8_t> data_;
};

// The QPC reading of the log's start.
inline constexpr std::int64_t kEtlStartTimestamp = 2'000'000'000;

}  // namespace sorix::bench

#endif  // SORIX_BENCH_TRACE_GEN_H_
