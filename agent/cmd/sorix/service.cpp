#include "agent/cmd/sorix/service.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/internal/base/log.h"

namespace sorix::cmd {
namespace {

svc::Status statusOf(std::uint32_t state, std::uint32_t accepts = 0) {
  svc::Status s;
  s.currentState = state;
  s.controlsAccepted = accepts;
  return s;
}

// Holds the one result of work on a thread of its own. Shared with that
// thread, which may outlive Execute after a stop that ran out of time and
// must then still be able to leave its result and end.
template <typename T>
struct ResultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  std::stop_source ready;  // stopped once `value` is set

  void Put(T r) {
    {
      std::lock_guard lock(mu);
      value = std::move(r);
    }
    cv.notify_all();
    ready.request_stop();
  }

  // Waits until `deadline` on `clock` at most; gives the result if it came.
  std::optional<T> WaitUntil(base::Clock& clock,
                             base::Clock::TimePoint deadline) {
    std::unique_lock lock(mu);
    clock.WaitUntil(cv, lock, deadline, [&] { return value.has_value(); });
    return value;
  }
};

using CaptureSlot = ResultSlot<base::Result<void>>;
using CloseSlot = ResultSlot<bool>;

// The stop pending reports of one wind-down: each one the next check point.
class Progress {
 public:
  Progress(svc::Reports& reports, base::Clock& clock)
      : reports_(reports), clock_(clock) {}

  void Report() {
    svc::Status s = statusOf(svc::kStopPending);
    s.checkPoint = ++checkPoint_;
    s.waitHint = kStopWaitHintMs;
    reports_.Send(s);
  }

  // Waits for `slot` until `limit` has passed, reporting progress every
  // kProgressPeriod meanwhile. Gives whether the result came.
  template <typename T>
  bool WaitFor(ResultSlot<T>& slot, std::chrono::nanoseconds limit) {
    const base::Clock::TimePoint end = clock_.Now() + limit;
    for (;;) {
      const base::Clock::TimePoint now = clock_.Now();
      if (now >= end) return slot.WaitUntil(clock_, now).has_value();
      const base::Clock::TimePoint next = std::min(end, now + kProgressPeriod);
      if (slot.WaitUntil(clock_, next)) return true;
      if (next < end) Report();
    }
  }

 private:
  svc::Reports& reports_;
  base::Clock& clock_;
  std::uint32_t checkPoint_ = 0;
};

}  // namespace

svc::HandlerResult service::Execute(const std::vector<std::string>&,
                                    svc::Requests& requests,
                                    svc::Reports& reports) {
  reports.Send(statusOf(svc::kStartPending));

  std::stop_source ctx;
  struct CancelOnExit {
    std::stop_source& ctx;
    ~CancelOnExit() { ctx.request_stop(); }
  } cancel{ctx};

  auto captured = std::make_shared<CaptureSlot>();
  std::thread([run = capture, token = ctx.get_token(), captured] {
    captured->Put(run(token));
  }).detach();  // may outlive Execute: see the stop limit below

  reports.Send(statusOf(svc::kRunning, svc::kAcceptStop | svc::kAcceptShutdown |
                                           svc::kAcceptPreshutdown));

  svc::HandlerResult result;
  bool shutdown = false;
  for (bool stopping = false; !stopping;) {
    const std::optional<svc::ChangeRequest> req =
        requests.Receive(captured->ready.get_token());
    if (!req) {
      // The capture ended without being asked to: a failure even without an
      // error.
      const std::optional<base::Result<void>> r =
          captured->WaitUntil(clock, clock.Now());
      if (r && !r->has_value()) base::Log("sorix: " + r->error().message());
      result = {true, 1};
      break;
    }
    switch (req->cmd) {
      case svc::kControlInterrogate:
        reports.Send(req->currentStatus);
        break;
      case svc::kControlStop:
      case svc::kControlShutdown:
      case svc::kControlPreshutdown:
        shutdown = req->cmd != svc::kControlStop;
        result = {false, 0};
        stopping = true;
        break;
      default:
        break;  // not accepted while running; the manager should not send it
    }
  }

  // Wind down: the capture first (what it gives now, error or not, is
  // dropped: the end was asked for or already logged), then the sink, so
  // that the last records are sent or spooled before the stopped report,
  // after which the process may be ended at any moment.
  Progress steps(reports, clock);
  steps.Report();
  ctx.request_stop();
  // Meanwhile controls are still taken (the manager sends only interrogate
  // once stop pending is reported) and interrogate is answered, so that the
  // control handler, which waits until its control is taken, never waits
  // for the wind-down.
  std::stop_source woundDown;
  std::thread answering([&] {
    while (const std::optional<svc::ChangeRequest> req =
               requests.Receive(woundDown.get_token())) {
      if (req->cmd == svc::kControlInterrogate) {
        reports.Send(req->currentStatus, woundDown.get_token());
      }
    }
  });
  struct JoinOnExit {
    std::stop_source& stop;
    std::thread& thread;
    ~JoinOnExit() {
      stop.request_stop();
      thread.join();
    }
  } join{woundDown, answering};
  (void)steps.WaitFor(*captured, shutdown ? kShutdownStopLimit : kStopLimit);
  if (close) {
    auto closed = std::make_shared<CloseSlot>();
    std::thread([closeSink = close, shutdown, closed] {
      closeSink(shutdown);
      closed->Put(true);
    }).detach();  // may outlive Execute: see the close limit
    (void)steps.WaitFor(*closed, shutdown ? kShutdownCloseLimit : kCloseLimit);
  }
  return result;
}

serviceOutcome runService(captureFunc capture, closeFunc close,
                          svc::Dispatcher& dispatcher) {
  // A failed check means running as a console program, silently.
  const base::Result<bool> isService = dispatcher.IsService();
  if (!isService || !*isService) return {};
  service handler(std::move(capture), std::move(close));
  base::Result<void> ran = dispatcher.Run(kServiceName, handler);
  if (!ran) return {true, std::move(ran.error())};
  return {true, std::nullopt};
}

}  // namespace sorix::cmd
