#include "agent/cmd/sorix/service.h"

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

// Holds the capture's one result. Shared with the capture thread, which may
// outlive Execute after a stop that ran out of time and must then still be
// able to leave its result and end.
struct resultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<void>> value;
  std::stop_source ready;  // stopped once `value` is set

  void put(base::Result<void> r) {
    {
      std::lock_guard lock(mu);
      value = std::move(r);
    }
    cv.notify_all();
    ready.request_stop();
  }

  // Waits at most `limit` on `clock`; gives the result if it came.
  std::optional<base::Result<void>> waitFor(base::Clock& clock,
                                            std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu);
    clock.WaitUntil(cv, lock, clock.Now() + limit,
                    [&] { return value.has_value(); });
    return value;
  }
};

}  // namespace

svc::HandlerResult service::Execute(const std::vector<std::string>&,
                                    svc::Requests& requests,
                                    svc::Reports& reports) {
  reports.Send(statusOf(svc::kStartPending));

  std::stop_source ctx;
  struct cancelOnExit {
    std::stop_source& ctx;
    ~cancelOnExit() { ctx.request_stop(); }
  } cancel{ctx};

  auto result = std::make_shared<resultSlot>();
  std::thread([capture = capture, token = ctx.get_token(), result] {
    result->put(capture(token));
  }).detach();  // may outlive Execute: see the stop limit below

  reports.Send(
      statusOf(svc::kRunning, svc::kAcceptStop | svc::kAcceptShutdown));

  for (;;) {
    const std::optional<svc::ChangeRequest> req =
        requests.Receive(result->ready.get_token());
    if (!req) {
      // The capture ended without being asked to: a failure even without an
      // error.
      const std::optional<base::Result<void>> r = result->waitFor(clock, {});
      if (r && !r->has_value()) base::Log("sorix: " + r->error().message());
      return {true, 1};
    }
    switch (req->cmd) {
      case svc::kControlInterrogate:
        reports.Send(req->currentStatus);
        break;
      case svc::kControlStop:
      case svc::kControlShutdown:
        if (req->cmd == svc::kControlShutdown) shutdownRequested.store(true);
        reports.Send(statusOf(svc::kStopPending));
        ctx.request_stop();
        // What the capture gives now, error or not, is dropped: the stop
        // was asked for.
        (void)result->waitFor(clock, kStopLimit);
        return {false, 0};
      default:
        break;  // not accepted while running; the manager should not send it
    }
  }
}

serviceOutcome runService(captureFunc capture, svc::Dispatcher& dispatcher) {
  // A failed check means running as a console program, silently.
  const base::Result<bool> isService = dispatcher.IsService();
  if (!isService || !*isService) return {};
  service handler(std::move(capture));
  base::Result<void> ran = dispatcher.Run(kServiceName, handler);
  if (!ran) return {true, std::move(ran.error())};
  return {true, std::nullopt, handler.shutdownRequested.load()};
}

}  // namespace sorix::cmd
