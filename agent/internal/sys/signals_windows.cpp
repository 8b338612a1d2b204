// Console control events as the program's interrupt and termination signals.
// Windows runs the handler on a thread of its own for each event, so the
// handler may request the stop itself: no signal-context limits apply.
#include "agent/internal/sys/signals_windows.h"

#include <mutex>
#include <optional>

#include "agent/internal/sys/signals.h"

namespace sorix::sys {
namespace console {
namespace {

// The live watch's stop source. Process-wide because Windows' handler takes
// no context; a handler thread can still be running after the watch ended,
// so it works on a copy of the source, never on the watch itself.
std::mutex gMu;
std::optional<std::stop_source> gSource;  // guarded by gMu

bool IsTermination(DWORD type) {
  return type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT ||
         type == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  return HandleEvent(type, [] { ::Sleep(INFINITE); });
}

}  // namespace

BOOL HandleEvent(DWORD type, const std::function<void()>& hold) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT &&
      !IsTermination(type)) {
    return FALSE;
  }
  std::optional<std::stop_source> source;
  {
    std::lock_guard lock(gMu);
    source = gSource;
  }
  if (!source) return FALSE;
  source->request_stop();  // does nothing the second time
  if (IsTermination(type)) hold();
  return TRUE;
}

}  // namespace console

struct SignalWatch::Impl {
  bool watching = false;
};

SignalWatch::SignalWatch(std::stop_source source)
    : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(console::gMu);
    console::gSource = std::move(source);
  }
  impl_->watching = ::SetConsoleCtrlHandler(console::OnConsoleEvent, TRUE);
}

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::Stop() {
  if (impl_->watching) {
    ::SetConsoleCtrlHandler(console::OnConsoleEvent, FALSE);
    impl_->watching = false;
  }
  std::lock_guard lock(console::gMu);
  console::gSource.reset();
}

}  // namespace sorix::sys
