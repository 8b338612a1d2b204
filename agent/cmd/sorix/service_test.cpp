/*
 * Checks the service handler and runService by playing the service control manager's part with
 * fakes. Each test gives the code under test a capture from makeCapture, which notes what happened
 * to it in a shared probe. Execute or runService then runs on a second thread when the test has to
 * send controls meanwhile. Such a test first waits for the start pending and running reports, then
 * sends its controls, and compares reports and results once the run has ended. One test moves a
 * fake clock instead of waiting out the real stop limit.
 */
#include "agent/cmd/sorix/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/base/fake_clock.h"
#include "agent/internal/base/log_capture.h"
#include "agent/internal/svc/fake_dispatcher.h"

namespace sorix::cmd {
namespace {

using svc::Status;
using namespace std::chrono_literals;

// What a capture did. Shared with the capture thread, which may outlive
// Execute.
struct probe {
  // The capture holds this for its whole run except while it waits on `cv`. A test that takes it
  // therefore finds the fields as they were before the capture began, during its wait, or after
  // finish.
  std::mutex mu;
  // The plain std::condition_variable has no wait that takes a stop token, and the kEndOnStop
  // capture needs one.
  std::condition_variable_any cv;
  int calls = 0;
  bool released = false;  // lets a hanging capture end
  bool ended = false;
  // The token's state at the moment the capture ended; a stop requested later does not change it.
  bool sawStop = false;

  // Call with `mu` held, as the capture does: waitEnded reads `ended` under the same mutex and
  // could otherwise miss the wake-up.
  void finish(std::stop_token token) {
    sawStop = token.stop_requested();
    ended = true;
    cv.notify_all();
  }
  // Works whether the capture ends before or during the call, as the predicate is tested before
  // the first wait. False means 30 seconds passed without an end.
  bool waitEnded() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
  }
};

// kReturnAtOnce ends without looking at the token, kEndOnStop ends only when a stop is requested,
// and kHang ignores the stop and ends only when the test sets `released`.
enum class behaviour { kReturnAtOnce, kEndOnStop, kHang };

// Builds a capture that owns its share of the probe, so the probe stays alive even when the
// capture thread outlasts Execute. `gives` is returned however the capture came to its end, which
// lets a case pair a stop with an error.
captureFunc makeCapture(std::shared_ptr<probe> p, behaviour b,
                        base::Result<void> gives) {
  return [p, b, gives](std::stop_token token) -> base::Result<void> {
    std::unique_lock lock(p->mu);
    ++p->calls;
    if (b == behaviour::kEndOnStop) {
      // The predicate never holds, so spurious wake-ups go back to waiting and only a stop request
      // ends this. A token that is already stopped returns at once, so an early stop is not lost.
      p->cv.wait(lock, token, [] { return false; });
    } else if (b == behaviour::kHang) {
      // The token is left out on purpose: a stop request must not wake this wait.
      p->cv.wait(lock, [&] { return p->released; });
    }
    // The lock is held again after either wait, as finish requires.
    p->finish(token);
    return gives;
  };
}

// Fills in the four fields that the tests vary. The service type, checkpoint and wait hint keep
// the defaults of Status.
Status st(std::uint32_t state, std::uint32_t accepts = 0,
          std::uint32_t win32 = 0, std::uint32_t specific = 0) {
  Status s;
  s.currentState = state;
  s.controlsAccepted = accepts;
  s.win32ExitCode = win32;
  s.serviceSpecificExitCode = specific;
  return s;
}

const Status kStartPending = st(svc::kStartPending);
// The only one of these states that accepts controls; the others are built with a mask of 0.
const Status kRunning = st(svc::kRunning, 5);
const Status kStopPending = st(svc::kStopPending);
// The stopped report that goes with the handler result {false, 0}.
const Status kStoppedOK = st(svc::kStopped);
// The stopped report that goes with the handler result {true, 1}: the 1 is in the service-specific
// field and the win32 field holds 1066.
const Status kStoppedFailed = st(svc::kStopped, 0, 1066, 1);

// Prints the fields that st leaves alone as well, so a mismatch in one of them shows up in the
// failure text.
std::string show(const std::vector<Status>& v) {
  std::string out;
  for (const Status& s : v) {
    out += "{type " + std::to_string(s.serviceType) + " state " +
           std::to_string(s.currentState) + " accepts " +
           std::to_string(s.controlsAccepted) + " win32 " +
           std::to_string(s.win32ExitCode) + " specific " +
           std::to_string(s.serviceSpecificExitCode) + " cp " +
           std::to_string(s.checkPoint) + " wait " +
           std::to_string(s.waitHint) + "} ";
  }
  return out;
}

// Runs the fake dispatcher with `handler` on another thread while the test
// sends controls.
class serviceRun {
 public:
  // std::launch::async forces a real thread; a deferred call would not start until something
  // waited for it. `handler` is used by reference and must outlive this object.
  explicit serviceRun(service& handler)
      : done_(std::async(std::launch::async,
                         [&] { return fake.Run(kServiceName, handler); })) {}
  // Also covers a test that leaves early through a failed ASSERT: the thread uses `fake` and the
  // handler, so it has to be done before they are destroyed.
  ~serviceRun() {
    if (done_.valid()) done_.wait();
  }

  // Waits for the dispatcher to return; false if it does not within a
  // generous while.
  bool finished() {
    // Waiting does not take the value out of the future, so `done_` stays valid for the
    // destructor.
    return done_.wait_for(std::chrono::seconds(30)) ==
           std::future_status::ready;
  }

  // Must stay declared before `done_`: members are built in this order, and the thread that
  // `done_` starts uses `fake` straight away.
  svc::FakeDispatcher fake;

 private:
  std::future<base::Result<void>> done_;
};

TEST(ExecuteTest, Sequences) {
  const base::Result<void> none;
  const base::Result<void> failure = base::Fail("etw: access denied");
  // Returned only after a stop, where the handler is expected to drop it without logging.
  const base::Result<void> late = base::Fail("etw: consumer: late failure");
  struct testCase {
    std::string name;
    behaviour capture;
    base::Result<void> gives;
    std::vector<std::uint32_t> controls;  // sent once running was reported
    std::vector<Status> reports;          // stopped report included
    svc::HandlerResult result;
    std::vector<std::string> logged;
  };
  const std::vector<testCase> cases = {
      {"dry run: capture returns none at once",
       behaviour::kReturnAtOnce,
       none,
       {},
       {kStartPending, kRunning, kStoppedFailed},
       {true, 1},
       {}},
      {"capture fails at once",
       behaviour::kReturnAtOnce,
       failure,
       {},
       {kStartPending, kRunning, kStoppedFailed},
       {true, 1},
       {"sorix: etw: access denied"}},
      {"stop; capture ends in time",
       behaviour::kEndOnStop,
       none,
       {svc::kControlStop},
       {kStartPending, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {}},
      {"shutdown behaves like stop",
       behaviour::kEndOnStop,
       none,
       {svc::kControlShutdown},
       {kStartPending, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {}},
      {"error after a stop is dropped",
       behaviour::kEndOnStop,
       late,
       {svc::kControlStop},
       {kStartPending, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {}},
      {"interrogate repeats the running report",
       behaviour::kEndOnStop,
       none,
       {svc::kControlInterrogate, svc::kControlInterrogate, svc::kControlStop},
       {kStartPending, kRunning, kRunning, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {}},
      {"pause, continue and other controls are ignored",
       behaviour::kEndOnStop,
       none,
       {svc::kControlPause, svc::kControlContinue, 6, 0x80, svc::kControlStop},
       {kStartPending, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {}},
  };
  // Each case gets its own log capture, probe and handler, so no count or report carries over to
  // the next.
  for (const testCase& c : cases) {
    base::LogCapture logs;
    auto p = std::make_shared<probe>();
    service handler(makeCapture(p, c.capture, c.gives));
    {
      serviceRun run(handler);
      // The two reports are start pending and running. Waiting for them fixes the point at which
      // the controls arrive.
      ASSERT_TRUE(run.fake.WaitForReports(2)) << c.name;
      for (std::uint32_t control : c.controls) {
        // A control that the handler ignores must still be taken. In the pause case all five are
        // taken, yet only the final stop adds a report.
        EXPECT_TRUE(run.fake.Control(control))
            << c.name << ": control " << control << " not taken";
      }
      ASSERT_TRUE(run.finished()) << c.name;
      // Order and number both count: two interrogations give three running reports in a row and
      // six reports in all.
      EXPECT_EQ(run.fake.reports(), c.reports)
          << c.name << "\n got  " << show(run.fake.reports()) << "\n want "
          << show(c.reports);
      EXPECT_EQ(run.fake.result(), c.result) << c.name;
    }
    // Execute waited for the capture (no stop limit was reached).
    EXPECT_TRUE(p->ended) << c.name;
    EXPECT_EQ(p->calls, 1) << c.name;
    // Works because each non-empty control list in the table ends with a stop or a shutdown; a new
    // case without one would need another check.
    EXPECT_EQ(p->sawStop, !c.controls.empty()) << c.name;
    EXPECT_EQ(logs.Lines(), c.logged) << c.name;
  }
}

// The 10 s limit, on a clock the test moves: a nanosecond short of it
// Execute still waits for the capture; at it, Execute gives up.
TEST(ExecuteTest, StopGivesUpOnAHangingCaptureAfterTheLimit) {
  base::LogCapture logs;
  // Time on this clock moves only through Advance, so the test needs no real ten seconds.
  base::FakeClock clock;
  auto p = std::make_shared<probe>();
  service handler(makeCapture(p, behaviour::kHang, base::Fail("etw: late")),
                  clock);
  {
    serviceRun run(handler);
    ASSERT_TRUE(run.fake.WaitForReports(2));
    EXPECT_TRUE(run.fake.Control(svc::kControlStop));
    // Execute must already be waiting on the clock before it is moved; a wait begun after the move
    // would count its ten seconds from the later time.
    ASSERT_TRUE(clock.WaitForSleep(0)) << "Execute is not waiting";
    // Taken before the clock moves, so that a further sleep proves Execute woke, found time left
    // and waited again. The first step goes to 9.999999999 s.
    const auto slept = clock.Sleeps();
    clock.Advance(10s - 1ns);
    ASSERT_TRUE(clock.WaitForSleep(slept)) << "gave up before the limit";
    EXPECT_FALSE(run.fake.result().has_value());
    // Brings the total to exactly 10 s, which already counts as the limit having passed.
    clock.Advance(1ns);
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.fake.reports(),
              (std::vector<Status>{kStartPending, kRunning, kStopPending,
                                   kStoppedOK}))
        << show(run.fake.reports());
    // Giving up yields the same result as a capture that ended in time.
    EXPECT_EQ(run.fake.result(), (svc::HandlerResult{false, 0}));
  }
  {
    // The capture thread is still alive here, so the probe may only be touched under its mutex.
    // The lock is free because the capture is waiting on `cv`.
    std::lock_guard lock(p->mu);
    EXPECT_FALSE(p->ended) << "Execute should not have waited for the capture";
    // Set under the mutex so that the change cannot fall between the capture's check of `released`
    // and its going to sleep.
    p->released = true;
  }
  p->cv.notify_all();
  // The capture thread outlives Execute and can still leave its result.
  ASSERT_TRUE(p->waitEnded());
  // The stop was requested before the release, so the capture finds it on waking. waitEnded took
  // the mutex after finish, which makes this read see its writes.
  EXPECT_TRUE(p->sawStop);
  EXPECT_TRUE(logs.Lines().empty());
}

// Uses no dispatcher: the test holds the other ends of the two channels, receiving the reports and
// sending requests whose current status it chooses.
TEST(ExecuteTest, CurrentStatusIsEchoedUnchanged) {
  // Interrogate answers with whatever the dispatcher says is current, not a
  // report Execute builds itself.
  base::LogCapture logs;
  auto p = std::make_shared<probe>();
  service handler(makeCapture(p, behaviour::kEndOnStop, {}));
  svc::Requests requests;
  svc::Reports reports;
  // `done` is declared after the handler and the channels, so its destructor, which waits for the
  // thread, runs before theirs.
  auto done = std::async(std::launch::async, [&] {
    return handler.Execute({}, requests, reports);
  });
  EXPECT_EQ(reports.Receive(), kStartPending);
  EXPECT_EQ(reports.Receive(), kRunning);
  svc::ChangeRequest req;
  req.cmd = svc::kControlInterrogate;
  req.currentStatus = st(svc::kRunning, 5, 0, 0);
  // Makes the status differ from kRunning, so a running report built afresh would not match.
  req.currentStatus.checkPoint = 9;
  ASSERT_TRUE(requests.Send(req));
  EXPECT_EQ(reports.Receive(), req.currentStatus);
  // The request still carries the status with checkpoint 9, but a stop must be answered with the
  // plain stop pending report.
  req.cmd = svc::kControlStop;
  ASSERT_TRUE(requests.Send(req));
  EXPECT_EQ(reports.Receive(), kStopPending);
  EXPECT_EQ(done.get(), (svc::HandlerResult{false, 0}));
}

// runService can be called on the test's own thread here because the capture returns at once and
// no control is needed to end it.
TEST(RunServiceTest, Outcomes) {
  struct testCase {
    std::string name;
    // An error here stands for a dispatcher that cannot tell how the process was started.
    base::Result<bool> isService;
    bool failBeforeExecute;
    std::optional<base::Error> runError;
    bool wantService;
    std::string wantError;  // "" for none
    bool wantRun;           // the dispatcher ran "Sorix" with the capture
  };
  const std::string scm =
      "The service process could not connect to the service controller.";
  const std::vector<testCase> cases = {
      {"console program", false, false, std::nullopt, false, "", false},
      {"detection fails: console, silently",
       base::Fail("NtQuerySystemInformation: access denied"), false,
       std::nullopt, false, "", false},
      {"service runs and stops", true, false, std::nullopt, true, "", true},
      {"dispatcher fails to start", true, true, base::Error(scm), true, scm,
       false},
      {"dispatcher fails after the service ran", true, false,
       base::Error("dispatcher broke"), true, "dispatcher broke", true},
  };
  for (const testCase& c : cases) {
    base::LogCapture logs;
    svc::FakeDispatcher fake;
    fake.isService = c.isService;
    fake.failBeforeExecute = c.failBeforeExecute;
    fake.runError = c.runError;
    auto p = std::make_shared<probe>();
    const serviceOutcome got =
        runService(makeCapture(p, behaviour::kReturnAtOnce, {}), fake);
    EXPECT_EQ(got.isService, c.wantService) << c.name;
    EXPECT_EQ(got.err ? got.err->message() : "", c.wantError) << c.name;
    EXPECT_EQ(fake.isServiceCalls(), 1) << c.name;
    // The name is recorded even when the dispatcher fails before Execute: that case expects
    // "Sorix" here but no capture call below.
    EXPECT_EQ(fake.runNames(), c.wantService ? std::vector<std::string>{"Sorix"}
                                             : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(p->calls, c.wantRun ? 1 : 0) << c.name;
    if (c.wantRun) {
      ASSERT_FALSE(fake.reports().empty()) << c.name;
      // The capture ended without a stop request, which counts as a failure even though it gave no
      // error.
      EXPECT_EQ(fake.reports().back(), kStoppedFailed) << c.name;
    }
    EXPECT_TRUE(logs.Lines().empty()) << c.name;
  }
}

// The host closes the sink for a shutdown only when the service stopped
// for one; a stop request, or a capture that ended by itself, is an
// ordinary end.
TEST(RunServiceTest, TellsWhetherTheServiceStoppedForAShutdown) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> controls;
    bool shutdown;
  } cases[] = {
      {"stop", {svc::kControlStop}, false},
      {"shutdown", {svc::kControlShutdown}, true},
      {"interrogate, then shutdown",
       {svc::kControlInterrogate, svc::kControlShutdown},
       true},
      {"capture ended by itself", {}, false},
  };
  for (const auto& c : cases) {
    base::LogCapture logs;
    svc::FakeDispatcher fake;
    fake.isService = true;
    auto p = std::make_shared<probe>();
    // With no controls to send, nothing would end a capture that waits for a stop, so that case
    // uses one that returns by itself.
    const behaviour b =
        c.controls.empty() ? behaviour::kReturnAtOnce : behaviour::kEndOnStop;
    // runService returns only once the service has stopped, so it needs its own thread while this
    // one sends the controls.
    auto outcome = std::async(std::launch::async, [&] {
      return runService(makeCapture(p, b, {}), fake);
    });
    ASSERT_TRUE(fake.WaitForReports(2)) << c.name;
    for (std::uint32_t control : c.controls) {
      EXPECT_TRUE(fake.Control(control)) << c.name << ": control " << control;
    }
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)),
              std::future_status::ready)
        << c.name;
    const serviceOutcome got = outcome.get();
    EXPECT_TRUE(got.isService) << c.name;
    EXPECT_FALSE(got.err.has_value()) << c.name;
    EXPECT_EQ(got.shutdown, c.shutdown) << c.name;
  }
}

// Leaves out the dispatcher argument and so asks the real one, which must find that this test
// process is no service and leave the capture alone.
TEST(RunServiceTest, TestProcessIsNoService) {
  auto p = std::make_shared<probe>();
  const serviceOutcome got =
      runService(makeCapture(p, behaviour::kReturnAtOnce, {}));
  EXPECT_FALSE(got.isService);
  EXPECT_FALSE(got.err.has_value());
  EXPECT_EQ(p->calls, 0);
}

}  // namespace
}  // namespace sorix::cmd
