// Watching for the process's interrupt and termination signals: SIGINT and
// SIGTERM on POSIX; Ctrl+C, Ctrl+Break, console close, logoff and shutdown on
// Windows.
#ifndef SORIX_AGENT_INTERNAL_SYS_SIGNALS_H_
#define SORIX_AGENT_INTERNAL_SYS_SIGNALS_H_

#include <memory>
#include <stop_token>

namespace sorix::sys {

// Which signal ended a run.
enum class EndSignal {
  kNone,       // none came
  kInterrupt,  // Ctrl+C, Ctrl+Break, SIGINT, SIGTERM: an ordinary end
  // The console was closed, the user logged off or the system is shutting
  // down: Windows ends the process within seconds of it.
  kSessionEnd,
};

// While a SignalWatch lives, the signals do not end the process: the first
// one requests a stop on the given source and later ones do nothing. Stop (or
// the destructor) puts back the action the signals had before, so one that
// arrives afterwards has its usual effect. At most one watch at a time per
// process; create and stop it on the same thread.
class SignalWatch {
 public:
  explicit SignalWatch(std::stop_source source);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Stops watching. Safe to call more than once.
  void Stop();

  // The signal that requested the stop; kSessionEnd once any of those came,
  // even after an interrupt, since Windows then ends the process whatever
  // came first. Set before the stop is requested, so that a thread woken by
  // the stop reads it.
  EndSignal Received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorix::sys

#endif  // SORIX_AGENT_INTERNAL_SYS_SIGNALS_H_
