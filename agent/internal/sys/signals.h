// Watching for the process's interrupt and termination signals: SIGINT and
// SIGTERM on POSIX; Ctrl+C, Ctrl+Break, console close, logoff and shutdown on
// Windows.
#ifndef SORIX_AGENT_INTERNAL_SYS_SIGNALS_H_
#define SORIX_AGENT_INTERNAL_SYS_SIGNALS_H_

#include <memory>
#include <stop_token>

namespace sorix::sys {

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorix::sys

#endif  // SORIX_AGENT_INTERNAL_SYS_SIGNALS_H_
