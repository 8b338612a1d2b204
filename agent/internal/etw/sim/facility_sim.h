// The stand-in ETW facility: a simulated Windows machine inside the process,
// with registered providers, named real-time sessions and a source of events
// (a list of records or a recorded trace file). Tests program and inspect it
// through the methods below; SystemFacility() on non-Windows hosts is one of
// these, set up from the SORIX_SIM_* environment variables.
//
// Every method is safe to call from any thread. Sessions, consumers and
// machine locks made by a SimFacility must not outlive it.
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_FACILITY_SIM_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_FACILITY_SIM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/facility.h"

namespace sorix::etw {

// The Windows errors the simulated machine can give, with the texts Windows
// shows for them.
inline constexpr std::int64_t kErrorAccessDenied = 5;
inline constexpr std::int64_t kErrorAlreadyExists = 183;
inline constexpr std::int64_t kErrorWmiInstanceNotFound = 4201;

// The error for a Windows error code: its message text, and the code.
base::Error WindowsError(std::int64_t code);

// The providers registered on a default machine: the five the agent uses.
std::vector<std::pair<std::string, Guid>> DefaultSimProviders();

// A GUID for a provider name that has none of its own: the same name gives
// the same GUID on every run.
Guid MadeUpGuid(std::string_view name);

// A session running on the simulated machine.
struct SimSessionInfo {
  std::string name;
  bool leftOver = false;            // left running by an earlier process
  std::vector<Provider> providers;  // enabled on it, in order of enabling
};

// What has happened on the simulated machine so far.
struct SimCounters {
  int sessionObjects = 0;  // NewSession calls
  int startAttempts = 0;   // StartTrace calls, denied ones included
  int starts = 0;          // sessions started
  int replaced = 0;        // sessions of the same name stopped by a start
  int stops = 0;           // sessions stopped, by Stop or by a replacement
  int queued = 0;          // records put on any consumer's queue
};

class SimFacility : public Facility {
 public:
  // A machine with DefaultSimProviders(), where sessions may be started, no
  // session runs and no event is ever delivered.
  SimFacility();
  ~SimFacility() override;

  // --- Setting up the machine.

  // Replaces the registered providers.
  void SetProviders(std::vector<std::pair<std::string, Guid>> providers);
  void RegisterProvider(std::string name, Guid guid);
  // true: starting a session fails with kErrorAccessDenied.
  void DenySessionStart(bool deny);
  // A session of this name runs, left behind by an earlier process, with no
  // provider enabled.
  void LeaveSessionRunning(std::string name);
  // The running session `name` loses `events` events and `buffers`
  // real-time buffers, as a session whose consumer falls behind does; its
  // Lost counts grow by them. Nothing happens when no such session runs.
  void LoseOnSession(std::string_view name, std::uint64_t events,
                     std::uint64_t buffers);

  // Where the events of a started consumer come from. Each call replaces the
  // previous source and applies to consumers started afterwards. A consumer
  // opens one trace per attached session and lets through what that
  // session's enabled providers (and their event-ID lists) ask for, as they
  // stand when the consumer starts. A consumer with no session attached
  // closes its queue at once.
  //
  // The records in order, once per opened trace; then the trace ends, or,
  // with `thenEnd` false, stays open delivering nothing until its session
  // is stopped or the trace closed.
  void DeliverRecords(std::vector<Record> records, bool thenEnd = true);
  // The records of a recorded trace file (see trace_sim.h), read as they are
  // consumed; a FIFO is read as lines arrive until its writers close it. The
  // trace ends at the end of the file. A malformed line, or one over 16 MiB,
  // is skipped and becomes the consumer's last error ("trace PATH:LINE:
  // reason"); blank lines are skipped quietly; a file that cannot be opened
  // or read ends the trace with that error. A stop of the session ends the
  // reading.
  //
  // A regular file that starts like a binary trace log recorded on Windows
  // (.etl, whatever its name) is replayed instead (see etl_replay.h): its
  // events pass the session's levels, keywords and event IDs and are
  // decoded over the built-in templates. A formatting problem becomes the
  // consumer's last error; a log that cannot be read to its end ends the
  // trace with that error ("etl PATH: reason").
  //
  // `rate` above 0 paces the trace: its records come at `rate` a second, in
  // bursts of about one ETW buffer (see pacing_sim.h).
  void DeliverTraceFile(std::string path, std::uint64_t rate = 0);
  // Nothing: the trace stays open until its session is stopped or the
  // trace closed. The default.
  void DeliverNothing();
  // What a session's buffers still hold when it is stopped, as ETW's
  // buffers hold up to a flush period of events: a consumer's trace that is
  // still open when its session stops gets these (through the session's
  // filter) before it ends. Kept when the source is replaced; applies to
  // consumers started afterwards.
  void HoldUntilStop(std::vector<Record> records);
  // Where the machine's capture lock lives: a directory that every process
  // of one simulated machine names (created when missing). Empty, the
  // default: the lock is this object's own, shared by no other process.
  void SetLockDirectory(std::string dir);
  // Every processing thread started afterwards meets `err` as soon as it
  // runs, as if the trace had reported it; the consumer's last error.
  void InjectConsumerError(std::optional<base::Error> err);

  // --- Looking at the machine.

  std::vector<SimSessionInfo> RunningSessions() const;
  SimCounters Counters() const;

  // --- Facility.

  base::Result<Provider> ParseProvider(std::string_view spec) override;
  std::unique_ptr<Session> NewSession(std::string name) override;
  base::Result<std::unique_ptr<Trace>> OpenTrace(Session& s) override;
  base::Result<std::unique_ptr<MachineLock>> LockMachine() override;

 private:
  friend class SimSession;
  friend class SimTrace;

  struct MachineSession {
    std::uint64_t instance = 0;  // which start made it
    bool leftOver = false;
    std::vector<Provider> providers;
    Session::Losses lost;
    // Stopped when the session is: ends its consumers' traces.
    std::shared_ptr<std::stop_source> running =
        std::make_shared<std::stop_source>();
  };

  // What one processing thread replays.
  struct Source {
    enum class Kind { kNothing, kRecords, kFile } kind = Kind::kNothing;
    std::shared_ptr<const std::vector<Record>> records;
    bool thenEnd = true;
    std::string path;
    std::uint64_t rate = 0;  // of a file: records a second; 0 unpaced
    std::shared_ptr<const std::vector<Record>> atStop =
        std::make_shared<const std::vector<Record>>();
  };

  // Under mu_. Starts a session named `name` (replacing one that runs) and
  // gives its instance number.
  base::Result<std::uint64_t> StartLocked(const std::string& name);

  mutable std::mutex mu_;
  std::map<std::string, Guid, std::less<>> providers_;
  bool denyStart_ = false;
  std::map<std::string, MachineSession, std::less<>> sessions_;
  std::uint64_t nextInstance_ = 1;
  Source source_;
  std::optional<base::Error> consumerError_;
  SimCounters counters_;  // its `queued` is kept in queued_
  std::atomic<int> queued_{0};
  std::string lockDir_;
  std::atomic<bool> heldHere_{false};  // the lock without a directory
};

// Sets `f` up from the environment, read through `getenv`:
// SORIX_SIM_PROVIDERS (comma-separated provider names; the five of
// DefaultSimProviders() when unset; names not among them get MadeUpGuid),
// SORIX_SIM_TRACE (a trace file, JSON lines or .etl, to deliver; when unset
// nothing is delivered), SORIX_SIM_RATE (events a second to deliver that
// trace at, see pacing_sim.h; when unset as fast as the agent takes them),
// SORIX_SIM_MACHINE (the lock directory of the machine; when unset,
// sorix-sim-machine in the temporary directory) and SORIX_SIM_DENY_TRACE
// ("1": starting a session is denied).
void ConfigureSimFromEnvironment(
    SimFacility& f, const std::function<const char*(const char*)>& getenv);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_FACILITY_SIM_H_
