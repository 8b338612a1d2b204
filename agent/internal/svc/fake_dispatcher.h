// A programmable dispatcher for tests: it answers IsService as told, runs
// Execute like the Windows dispatcher does (a thread takes every report and
// records it as passed to the service control manager, then the stopped
// report is added) and lets a test send controls with the current status.
#ifndef SORIX_AGENT_INTERNAL_SVC_FAKE_DISPATCHER_H_
#define SORIX_AGENT_INTERNAL_SVC_FAKE_DISPATCHER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/svc/dispatcher.h"

namespace sorix::svc {

// Run blocks the calling thread; the other methods may be called from any
// thread while it does.
class FakeDispatcher : public Dispatcher {
 public:
  base::Result<bool> isService = false;  // what IsService gives
  std::optional<base::Error> runError;   // what Run gives after Execute
  bool failBeforeExecute = false;        // Run fails without Execute

  base::Result<bool> IsService() override {
    std::lock_guard lock(mu_);
    ++isServiceCalls_;
    return isService;
  }

  base::Result<void> Run(std::string_view name, Handler& handler) override {
    {
      std::lock_guard lock(mu_);
      runNames_.emplace_back(name);
    }
    if (failBeforeExecute) {
      return base::Fail(runError.value_or(base::Error("fake: failed")));
    }
    std::thread taker([this] {
      while (auto s = reports_.Receive(executeDone_.get_token())) record(*s);
    });
    const HandlerResult r =
        handler.Execute({std::string(name)}, requests_, reports_);
    executeDone_.request_stop();
    taker.join();
    record(StoppedStatus(r));
    {
      std::lock_guard lock(mu_);
      result_ = r;
    }
    if (runError) return base::Fail(*runError);
    return {};
  }

  // Hands the control `cmd` to Execute with the current status, the way the
  // control handler does, and waits until Execute has taken it. Gives false
  // when Execute ended without taking it.
  bool Control(std::uint32_t cmd) {
    ChangeRequest req;
    req.cmd = cmd;
    {
      std::lock_guard lock(mu_);
      req.currentStatus = current_;
    }
    return requests_.Send(req, executeDone_.get_token());
  }

  // Waits (at most a generous while, so that a broken Execute fails rather
  // than hangs) until `n` reports have been made.
  bool WaitForReports(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return reportsMade_.size() >= n; });
  }

  std::vector<Status> reports() {
    std::lock_guard lock(mu_);
    return reportsMade_;
  }
  std::optional<HandlerResult> result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  std::vector<std::string> runNames() {
    std::lock_guard lock(mu_);
    return runNames_;
  }
  int isServiceCalls() {
    std::lock_guard lock(mu_);
    return isServiceCalls_;
  }

 private:
  void record(const Status& s) {
    std::lock_guard lock(mu_);
    reportsMade_.push_back(s);
    current_ = s;
    cv_.notify_all();
  }

  Requests requests_;
  Reports reports_;
  std::stop_source executeDone_;

  std::mutex mu_;
  std::condition_variable cv_;
  Status current_ = {.serviceType = 0};  // stopped, all else 0, until a report
  std::vector<Status> reportsMade_;
  std::optional<HandlerResult> result_;
  std::vector<std::string> runNames_;
  int isServiceCalls_ = 0;
};

}  // namespace sorix::svc

#endif  // SORIX_AGENT_INTERNAL_SVC_FAKE_DISPATCHER_H_
