// The console control handler's decisions, apart from its registration with
// Windows, so that tests can hand it events that only a real console (or a
// logoff) can raise. Only signals_windows.cpp and its test include this.
#ifndef SORIX_AGENT_INTERNAL_SYS_SIGNALS_WINDOWS_H_
#define SORIX_AGENT_INTERNAL_SYS_SIGNALS_WINDOWS_H_

#include <windows.h>

#include <functional>

namespace sorix::sys::console {

// What the handler does with console event `type` (a CTRL_*_EVENT value):
// with no SignalWatch alive it gives FALSE and the next handler (in the end
// Windows' own, which ends the process) deals with it. Otherwise the first
// event of the watch requests its stop, later ones only count as handled;
// Ctrl+C and Ctrl+Break give TRUE at once. Ctrl+C and Ctrl+Break count as
// an interrupt, close, logoff and shutdown as the end of the session
// (SignalWatch::Received). For close, logoff and shutdown,
// Windows ends the process as soon as the handler returns, so the handler
// calls `hold`, which in the program never returns: the process then ends
// when the program's orderly end has finished (or Windows' time limit runs
// out).
BOOL HandleEvent(DWORD type, const std::function<void()>& hold);

}  // namespace sorix::sys::console

#endif  // SORIX_AGENT_INTERNAL_SYS_SIGNALS_WINDOWS_H_
