// Console control events as the program's interrupt and termination signals.
// Windows runs the handler on a thread of its own for each event, so the
// handler may request the stop itself: no signal-context limits apply.
#include "agent/internal/sys/signals_windows.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "agent/internal/sys/signals.h"

namespace sorix::sys {
namespace console {
namespace {

// What the live watch shares with the handler. Process-wide because
// Windows' handler takes no context; a handler thread can still be running
// after the watch ended, so it holds the state, never the watch itself.
struct WatchState {
  std::stop_source source;
  std::atomic<EndSignal> received{EndSignal::kNone};
};
std::mutex gMu;
std::shared_ptr<WatchState> gState;  // guarded by gMu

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
  std::shared_ptr<WatchState> state;
  {
    std::lock_guard lock(gMu);
    state = gState;
  }
  if (!state) return FALSE;
  if (IsTermination(type)) {
    state->received.store(EndSignal::kSessionEnd);
  } else {
    EndSignal none = EndSignal::kNone;
    state->received.compare_exchange_strong(none, EndSignal::kInterrupt);
  }
  state->source.request_stop();  // does nothing the second time
  if (IsTermination(type)) hold();
  return TRUE;
}

}  // namespace console

struct SignalWatch::Impl {
  bool watching = false;
  std::shared_ptr<console::WatchState> state;
};

SignalWatch::SignalWatch(std::stop_source source)
    : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<console::WatchState>();
  impl_->state->source = std::move(source);
  {
    std::lock_guard lock(console::gMu);
    console::gState = impl_->state;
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
  console::gState.reset();
}

EndSignal SignalWatch::Received() const {
  return impl_->state->received.load();
}

}  // namespace sorix::sys
