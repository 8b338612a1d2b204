// The ETW real-time capture facility: provider resolution, the trace session,
// the consumer that turns events into Records and the machine's capture
// lock. The consumer (consumer.cpp) is the same on every platform; what a
// platform gives it is a Trace to process. facility_windows.cpp holds the
// Win32 implementation, sim/facility_sim.cpp the stand-in used on other
// hosts.
#ifndef SORIX_AGENT_INTERNAL_ETW_FACILITY_H_
#define SORIX_AGENT_INTERNAL_ETW_FACILITY_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/queue.h"
#include "agent/internal/etw/provider.h"
#include "agent/internal/etw/record.h"

namespace sorix::etw {

inline constexpr std::size_t kRecordQueueCapacity = 4096;

// Records go through the queue by value: the capture loop reads each from
// the queue's own ring of slots, and no record is a block of its own that
// one thread allocates and another frees.
using RecordQueue = base::Queue<Record>;

// A real-time trace session on the machine, by name. Created stopped; the
// first Enable that gets far enough starts it.
class Session {
 public:
  virtual ~Session() = default;

  virtual const std::string& name() const = 0;

  // Starts the session if it does not run yet (replacing a session of the
  // same name that an earlier process left running: the caller holds the
  // machine's capture lock, so no running agent owns it; a failed start is
  // tried again by the next Enable), then enables `p` with its level,
  // keyword masks and event-ID filter. The error's text is the OS's message
  // for its code.
  virtual base::Result<void> Enable(const Provider& p) = 0;

  // Stops the session on the machine. Its real-time consumers then receive
  // the events its buffers still held, and their traces end. Safe to call
  // twice and from two threads at once; stopping a stopped session fails
  // harmlessly.
  virtual base::Result<void> Stop() = 0;

  // What the running session has lost so far: events dropped because its
  // buffers were full, and buffers a real-time consumer never got (EventsLost
  // and RealTimeBuffersLost of a query). Fails when it does not run.
  struct Losses {
    std::uint64_t events = 0;
    std::uint64_t buffers = 0;
  };
  virtual base::Result<Losses> Lost() = 0;

  // The providers enabled through this object, in order of first enabling,
  // each with the settings it was last enabled with.
  virtual std::vector<Provider> Enabled() const = 0;
};

// Where a trace's processing puts what it reads: given to Trace::Process by
// the consumer.
class TraceOutput {
 public:
  virtual ~TraceOutput() = default;
  // Queues `r`, waiting while the record queue is full. false, dropping `r`,
  // once the consumer has given up waiting for the trace to end (see
  // Consumer::Stop): processing should then end soon.
  virtual bool Deliver(Record r) = 0;
  // A problem that did not end the trace (an event that could not be
  // decoded): the consumer's last error.
  virtual void Note(base::Error e) = 0;
};

// One opened trace of a session: the per-platform part of a consumer.
class Trace {
 public:
  virtual ~Trace() = default;
  // Runs on the trace's processing thread: hands each event of the trace to
  // `out` in order until the trace ends, because its session was stopped
  // (after the events the session's buffers still held) or Close was
  // called. Gives the error that ended processing, or none.
  virtual std::optional<base::Error> Process(TraceOutput& out) = 0;
  // Makes Process return soon, or at once if it has yet to start; called
  // from another thread, before, while or after Process runs, at most once.
  virtual void Close() = 0;
};

class Facility;

// Reads attached sessions and queues one Record per event: one processing
// thread per trace, the record queue, the last error. The same on every
// platform; the facility opens its traces.
class Consumer {
 public:
  explicit Consumer(Facility& f);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The consumer will open `s`'s trace by name and, for every provider
  // enabled on `s` with an event-ID list, let through only those IDs.
  // `s` must outlive the consumer.
  void Attach(Session& s);

  // Opens each attached trace and starts one processing thread per trace.
  // Failure to open: "failed to open trace NAME: REASON".
  base::Result<void> Start();

  // Records in the order they were queued. A processing thread waits while
  // the queue is full; the queue closes once every trace has ended (or by
  // Stop) and keeps giving queued records until empty.
  RecordQueue& Records() { return queue_; }

  // Ends the consumer: waits up to `wait` for every trace to end by itself,
  // which it does once its session is stopped and the events still in the
  // session's buffers are queued (so stop the sessions first, and keep
  // reading Records() meanwhile); then closes the traces still open, gives
  // up on records still waiting for room, joins the processing threads and
  // closes the queue. Safe to call twice and from two threads at once: a
  // second caller returns once the first is done.
  void Stop(std::chrono::steady_clock::duration wait = {});

  // The most recent error met while decoding or processing, or none.
  std::optional<base::Error> LastError() const;

 private:
  class Output;
  struct Running;

  void NoteError(base::Error e);
  void TraceEnded();

  Facility& facility_;
  RecordQueue queue_;
  std::stop_source giveUp_;  // records waiting for room are dropped

  std::mutex mu_;  // guards the members below and serialises Start and Stop
  std::vector<Session*> attached_;
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::unique_ptr<Running>> traces_;

  std::mutex endMu_;
  std::condition_variable ended_;
  std::size_t active_ = 0;  // under endMu_: traces still processing

  mutable std::mutex errMu_;
  std::optional<base::Error> lastError_;
};

// Held for the life of a capture: while one is held on a machine, no other
// can be taken there, by this process or another. Released when destroyed,
// on the thread that took it.
class MachineLock {
 public:
  virtual ~MachineLock() = default;
};

// The capture facility of one machine.
class Facility {
 public:
  virtual ~Facility() = default;

  // Parses `spec` and resolves its provider against the machine's
  // registered providers. Starts or changes nothing.
  virtual base::Result<Provider> ParseProvider(std::string_view spec) = 0;

  virtual std::unique_ptr<Session> NewSession(std::string name) = 0;

  std::unique_ptr<Consumer> NewConsumer() {
    return std::make_unique<Consumer>(*this);
  }

  // Opens the real-time trace of `s` by its name for processing. The error
  // is the platform's (the consumer names the trace).
  virtual base::Result<std::unique_ptr<Trace>> OpenTrace(Session& s) = 0;

  // Takes the machine's capture lock. nullptr while another holder has it;
  // an error when the lock cannot be asked for at all.
  virtual base::Result<std::unique_ptr<MachineLock>> LockMachine() = 0;
};

// This machine's facility: ETW on Windows; elsewhere the stand-in, set up
// from the SORIX_SIM_* environment variables on first use.
Facility& SystemFacility();

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_FACILITY_H_
