#include "agent/cmd/sorix/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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
struct Probe {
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

  void Finish(std::stop_token token) {
    sawStop = token.stop_requested();
    ended = true;
    cv.notify_all();
  }
  bool WaitEnded() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
  }
};

enum class Behaviour { kReturnAtOnce, kEndOnStop, kHang };

captureFunc makeCapture(std::shared_ptr<Probe> p, Behaviour b,
                        base::Result<void> gives) {
  return [p, b, gives](std::stop_token token) -> base::Result<void> {
    std::unique_lock lock(p->mu);
    ++p->calls;
    if (b == Behaviour::kEndOnStop) {
      p->cv.wait(lock, token, [] { return false; });
    } else if (b == Behaviour::kHang) {
      p->cv.wait(lock, [&] { return p->released; });
    }
    p->Finish(token);
    return gives;
  };
}

// What the close of the sink saw. Shared with the closing thread, which may
// outlive Execute.
struct CloseProbe {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<bool> calls;  // forShutdown of each call
  std::size_t reportsBefore = 0;
  std::optional<Status> lastReport;  // the report made just before the close
  bool hang = false;                 // the close waits for `released`
  bool released = false;

  bool WaitCalled() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return !calls.empty(); });
  }
};

// `fake`, when given, must outlive the close.
closeFunc makeClose(std::shared_ptr<CloseProbe> c, svc::FakeDispatcher* fake) {
  return [c, fake](bool forShutdown) {
    std::unique_lock lock(c->mu);
    c->calls.push_back(forShutdown);
    if (fake != nullptr) {
      const std::vector<Status> made = fake->reports();
      c->reportsBefore = made.size();
      if (!made.empty()) c->lastReport = made.back();
    }
    c->cv.notify_all();
    c->cv.wait(lock, [&] { return !c->hang || c->released; });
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

Status pending(std::uint32_t checkPoint) {
  Status s = st(svc::kStopPending);
  s.checkPoint = checkPoint;
  s.waitHint = 3000;
  return s;
}

const Status kStartPending = st(svc::kStartPending);
// Stop, shutdown and preshutdown.
const Status kRunning = st(svc::kRunning, 0x105);
const Status kStopPending = pending(1);
const Status kStoppedOK = st(svc::kStopped);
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

// Runs `fake` with `handler` on another thread while the test sends
// controls.
class ServiceRun {
 public:
  ServiceRun(svc::FakeDispatcher& fake, service& handler)
      : fake_(fake), done_(std::async(std::launch::async, [&] {
          return fake_.Run(kServiceName, handler);
        })) {}
  ~ServiceRun() {
    if (done_.valid()) done_.wait();
  }

  // Waits for the dispatcher to return; false if it does not within a
  // generous while.
  bool Finished() {
    return done_.wait_for(std::chrono::seconds(30)) ==
           std::future_status::ready;
  }

 private:
  svc::FakeDispatcher& fake_;
  std::future<base::Result<void>> done_;
};

// The service's time never moves here, so no progress report comes beyond
// the first stop pending one: the sequences are exact.
TEST(ExecuteTest, Sequences) {
  const base::Result<void> none;
  const base::Result<void> failure = base::Fail("etw: access denied");
  const base::Result<void> late = base::Fail("etw: consumer: late failure");
  struct TestCase {
    std::string name;
    Behaviour capture;
    base::Result<void> gives;
    std::vector<std::uint32_t> controls;  // sent once running was reported
    std::vector<Status> reports;          // stopped report included
    svc::HandlerResult result;
    std::vector<std::string> logged;
    bool closedForShutdown;
  };
  const std::vector<TestCase> cases = {
      {"dry run: capture returns none at once",
       Behaviour::kReturnAtOnce,
       none,
       {},
       {kStartPending, kRunning, kStopPending, kStoppedFailed},
       {true, 1},
       {},
       false},
      {"capture fails at once",
       Behaviour::kReturnAtOnce,
       failure,
       {},
       {kStartPending, kRunning, kStopPending, kStoppedFailed},
       {true, 1},
       {"sorix: etw: access denied"},
       false},
      {"stop; capture ends in time",
       Behaviour::kEndOnStop,
       none,
       {svc::kControlStop},
       {kStartPending, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {},
       false},
      {"shutdown: the sink is closed for a shutdown",
       Behaviour::kEndOnStop,
       none,
       {svc::kControlShutdown},
       {kStartPending, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {},
       true},
      {"preshutdown ends the service like a shutdown",
       Behaviour::kEndOnStop,
       none,
       {svc::kControlPreshutdown},
       {kStartPending, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {},
       true},
      {"error after a stop is dropped",
       Behaviour::kEndOnStop,
       late,
       {svc::kControlStop},
       {kStartPending, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {},
       false},
      {"interrogate repeats the running report",
       Behaviour::kEndOnStop,
       none,
       {svc::kControlInterrogate, svc::kControlInterrogate, svc::kControlStop},
       {kStartPending, kRunning, kRunning, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {},
       false},
      {"pause, continue and other controls are ignored",
       Behaviour::kEndOnStop,
       none,
       {svc::kControlPause, svc::kControlContinue, 6, 0x80, svc::kControlStop},
       {kStartPending, kRunning, kStopPending, kStoppedOK},
       {false, 0},
       {},
       false},
  };
  for (const TestCase& c : cases) {
    base::LogCapture logs;
    base::FakeClock clock;
    svc::FakeDispatcher fake;
    auto p = std::make_shared<Probe>();
    auto closed = std::make_shared<CloseProbe>();
    service handler(makeCapture(p, c.capture, c.gives),
                    makeClose(closed, &fake), clock);
    {
      ServiceRun run(fake, handler);
      ASSERT_TRUE(fake.WaitForReports(2)) << c.name;
      for (std::uint32_t control : c.controls) {
        EXPECT_TRUE(fake.Control(control))
            << c.name << ": control " << control << " not taken";
      }
      ASSERT_TRUE(run.Finished()) << c.name;
      EXPECT_EQ(fake.reports(), c.reports)
          << c.name << "\n got  " << show(fake.reports()) << "\n want "
          << show(c.reports);
      EXPECT_EQ(fake.result(), c.result) << c.name;
    }
    // Execute waited for the capture (no stop limit was reached).
    EXPECT_TRUE(p->ended) << c.name;
    EXPECT_EQ(p->calls, 1) << c.name;
    EXPECT_EQ(p->sawStop, !c.controls.empty()) << c.name;
    EXPECT_EQ(logs.Lines(), c.logged) << c.name;
    // The sink was closed once, after the capture ended and before the
    // stopped report: every report but that one had been made.
    EXPECT_EQ(closed->calls, std::vector<bool>{c.closedForShutdown}) << c.name;
    EXPECT_EQ(closed->reportsBefore, c.reports.size() - 1) << c.name;
    EXPECT_EQ(closed->lastReport, kStopPending) << c.name;
  }
}

// The limits, on a clock the test moves a second at a time, with a capture
// and a close that both hang: stop pending comes every second with the next
// check point; the close starts when the capture's limit has passed (not a
// second before), and the stopped report comes when the close's limit has
// passed too. A shutdown's two limits fit into the 10 s that the system
// gives a preshutdown by default.
TEST(ExecuteTest, WindDownReportsProgressAndGivesUpAtTheLimits) {
  const struct {
    const char* name;
    std::uint32_t control;
    int captureLimit;  // seconds
    int closeLimit;
    bool forShutdown;
  } cases[] = {
      {"stop", svc::kControlStop, 10, 30, false},
      {"shutdown", svc::kControlShutdown, 5, 4, true},
      {"preshutdown", svc::kControlPreshutdown, 5, 4, true},
  };
  for (const auto& c : cases) {
    base::LogCapture logs;
    base::FakeClock clock;
    svc::FakeDispatcher fake;
    auto p = std::make_shared<Probe>();
    auto closed = std::make_shared<CloseProbe>();
    closed->hang = true;
    service handler(makeCapture(p, Behaviour::kHang, base::Fail("etw: late")),
                    makeClose(closed, nullptr), clock);
    {
      ServiceRun run(fake, handler);
      ASSERT_TRUE(fake.WaitForReports(2)) << c.name;
      ASSERT_TRUE(fake.Control(c.control)) << c.name;
      ASSERT_TRUE(clock.WaitForSleep(0))
          << c.name << ": Execute is not waiting";
      const int total = c.captureLimit + c.closeLimit;
      for (int second = 1; second <= total; ++second) {
        const auto slept = clock.Sleeps();
        clock.Advance(1s);
        if (second == total) break;
        ASSERT_TRUE(clock.WaitForSleep(slept))
            << c.name << ": gave up after " << second << " s";
        if (second < c.captureLimit) {
          std::lock_guard lock(closed->mu);
          EXPECT_TRUE(closed->calls.empty())
              << c.name << ": closed after " << second << " s";
        } else if (second == c.captureLimit) {
          EXPECT_TRUE(closed->WaitCalled()) << c.name;
        }
        EXPECT_FALSE(fake.result().has_value()) << c.name;
      }
      ASSERT_TRUE(run.Finished()) << c.name;
      std::vector<Status> want = {kStartPending, kRunning};
      for (int i = 1; i < total; ++i) {
        want.push_back(pending(static_cast<std::uint32_t>(i)));
      }
      want.push_back(kStoppedOK);
      EXPECT_EQ(fake.reports(), want)
          << c.name << "\n got  " << show(fake.reports()) << "\n want "
          << show(want);
      EXPECT_EQ(fake.result(), (svc::HandlerResult{false, 0})) << c.name;
    }
    {
      std::lock_guard lock(p->mu);
      EXPECT_FALSE(p->ended)
          << "Execute should not have waited for the capture";
      p->released = true;
    }
    p->cv.notify_all();
    {
      std::lock_guard lock(closed->mu);
      EXPECT_EQ(closed->calls, std::vector<bool>{c.forShutdown}) << c.name;
      closed->released = true;
    }
    closed->cv.notify_all();
    // The capture thread outlives Execute and can still leave its result.
    ASSERT_TRUE(p->WaitEnded()) << c.name;
    EXPECT_TRUE(p->sawStop) << c.name;
    EXPECT_TRUE(logs.Lines().empty()) << c.name;
  }
}

// While the service winds down, an interrogate is still taken at once and
// answered with the current status (the last stop pending report): the
// control handler does not wait for the capture or the sink.
TEST(ExecuteTest, InterrogateWhileWindingDownIsAnswered) {
  base::LogCapture logs;
  base::FakeClock clock;
  svc::FakeDispatcher fake;
  auto p = std::make_shared<Probe>();
  service handler(makeCapture(p, Behaviour::kHang, {}), {}, clock);
  {
    ServiceRun run(fake, handler);
    ASSERT_TRUE(fake.WaitForReports(2));
    ASSERT_TRUE(fake.Control(svc::kControlStop));
    ASSERT_TRUE(fake.WaitForReports(3));
    auto taken = std::async(std::launch::async, [&] {
      return fake.Control(svc::kControlInterrogate);
    });
    const bool answered =
        taken.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
        fake.WaitForReports(4);
    const bool stillWinding = !fake.result().has_value();
    {
      // Lets everything end, whatever the outcome.
      std::lock_guard lock(p->mu);
      p->released = true;
    }
    p->cv.notify_all();
    EXPECT_TRUE(answered) << "the interrogate waited for the wind-down";
    EXPECT_TRUE(stillWinding);
    EXPECT_TRUE(taken.get());
    ASSERT_TRUE(run.Finished());
    EXPECT_EQ(fake.reports(),
              (std::vector<Status>{kStartPending, kRunning, kStopPending,
                                   kStopPending, kStoppedOK}))
        << show(fake.reports());
  }
  EXPECT_TRUE(p->WaitEnded());
}

TEST(ExecuteTest, CurrentStatusIsEchoedUnchanged) {
  // Interrogate answers with whatever the dispatcher says is current, not a
  // report Execute builds itself.
  base::LogCapture logs;
  base::FakeClock clock;
  auto p = std::make_shared<Probe>();
  service handler(makeCapture(p, Behaviour::kEndOnStop, {}), {}, clock);
  svc::Requests requests;
  svc::Reports reports;
  auto done = std::async(std::launch::async, [&] {
    return handler.Execute({}, requests, reports);
  });
  EXPECT_EQ(reports.Receive(), kStartPending);
  EXPECT_EQ(reports.Receive(), kRunning);
  svc::ChangeRequest req;
  req.cmd = svc::kControlInterrogate;
  req.currentStatus = st(svc::kRunning, 5, 0, 0);
  req.currentStatus.checkPoint = 9;
  ASSERT_TRUE(requests.Send(req));
  EXPECT_EQ(reports.Receive(), req.currentStatus);
  req.cmd = svc::kControlStop;
  ASSERT_TRUE(requests.Send(req));
  EXPECT_EQ(reports.Receive(), kStopPending);
  EXPECT_EQ(done.get(), (svc::HandlerResult{false, 0}));
}

TEST(RunServiceTest, Outcomes) {
  struct TestCase {
    std::string name;
    base::Result<bool> isService;
    bool failBeforeExecute;
    std::optional<base::Error> runError;
    bool wantService;
    std::string wantError;  // "" for none
    bool wantRun;  // the dispatcher ran "Sorix" with the capture and close
  };
  const std::string scm =
      "The service process could not connect to the service controller.";
  const std::vector<TestCase> cases = {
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
  for (const TestCase& c : cases) {
    base::LogCapture logs;
    svc::FakeDispatcher fake;
    fake.isService = c.isService;
    fake.failBeforeExecute = c.failBeforeExecute;
    fake.runError = c.runError;
    auto p = std::make_shared<Probe>();
    auto closed = std::make_shared<CloseProbe>();
    const serviceOutcome got =
        runService(makeCapture(p, Behaviour::kReturnAtOnce, {}),
                   makeClose(closed, &fake), fake);
    EXPECT_EQ(got.isService, c.wantService) << c.name;
    EXPECT_EQ(got.err ? got.err->message() : "", c.wantError) << c.name;
    EXPECT_EQ(fake.isServiceCalls(), 1) << c.name;
    EXPECT_EQ(fake.runNames(), c.wantService ? std::vector<std::string>{"Sorix"}
                                             : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(p->calls, c.wantRun ? 1 : 0) << c.name;
    // The sink is closed inside the run, so by the time runService returns.
    EXPECT_EQ(closed->calls,
              c.wantRun ? std::vector<bool>{false} : std::vector<bool>{})
        << c.name;
    if (c.wantRun) {
      ASSERT_FALSE(fake.reports().empty()) << c.name;
      EXPECT_EQ(fake.reports().back(), kStoppedFailed) << c.name;
    }
    EXPECT_TRUE(logs.Lines().empty()) << c.name;
  }
}

TEST(RunServiceTest, TestProcessIsNoService) {
  auto p = std::make_shared<Probe>();
  auto closed = std::make_shared<CloseProbe>();
  const serviceOutcome got = runService(
      makeCapture(p, Behaviour::kReturnAtOnce, {}), makeClose(closed, nullptr));
  EXPECT_FALSE(got.isService);
  EXPECT_FALSE(got.err.has_value());
  EXPECT_EQ(p->calls, 0);
  EXPECT_TRUE(closed->calls.empty());
}

}  // namespace
}  // namespace sorix::cmd
