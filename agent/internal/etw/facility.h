// The ETW real-time capture facility: provider resolution, the trace session
// and the consumer that turns events into Records. facility_windows.cpp holds
// the Win32 implementation, facility_sim.cpp the stand-in used on other hosts.
#ifndef SORIX_AGENT_INTERNAL_ETW_FACILITY_H_
#define SORIX_AGENT_INTERNAL_ETW_FACILITY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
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
  // same name left by an earlier process; a failed start is tried again by
  // the next Enable), then enables `p` with its level, keyword masks and
  // event-ID filter. The error's text is the OS's message for its code.
  virtual base::Result<void> Enable(const Provider& p) = 0;

  // Stops the session on the machine. Safe to call twice and from two
  // threads at once; stopping a stopped session fails harmlessly.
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

// Reads attached sessions and queues one Record per event.
class Consumer {
 public:
  virtual ~Consumer() = default;

  // The consumer will open `s`'s trace by name and, for every provider
  // enabled on `s` with an event-ID list, let through only those IDs.
  // `s` must outlive the consumer.
  virtual void Attach(Session& s) = 0;

  // Opens each attached trace and starts one processing thread per trace.
  // Failure to open: "failed to open trace NAME: REASON".
  virtual base::Result<void> Start() = 0;

  // Records in the order they were queued. The processing thread waits while
  // the queue is full; the queue is closed by Stop (and when processing ends
  // on its own) and keeps giving queued records until empty.
  virtual RecordQueue& Records() = 0;

  // Cancels the consumer, closes the traces, joins the processing threads,
  // then closes the queue. Safe to call twice and from two threads at once.
  virtual void Stop() = 0;

  // The most recent error met while decoding or processing, or none. Read
  // only after Records() has closed.
  virtual std::optional<base::Error> LastError() const = 0;
};

// The capture facility of one machine.
class Facility {
 public:
  virtual ~Facility() = default;

  // Parses `spec` and resolves its provider against the machine's
  // registered providers. Starts or changes nothing.
  virtual base::Result<Provider> ParseProvider(std::string_view spec) = 0;

  virtual std::unique_ptr<Session> NewSession(std::string name) = 0;

  // A consumer whose own cancellation derives from `ctx`: once ctx is
  // stopped no further record is queued.
  virtual std::unique_ptr<Consumer> NewConsumer(std::stop_token ctx) = 0;
};

// This machine's facility: ETW on Windows; elsewhere the stand-in, set up
// from the SORIX_SIM_* environment variables on first use.
Facility& SystemFacility();

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_FACILITY_H_
