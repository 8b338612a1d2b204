// Writing text to a Windows console. A console shows what WriteFile gives
// it in its own code page, so UTF-8 bytes become mojibake there; these go
// through WriteConsoleW instead. Included only by *_windows.cpp files.
#ifndef SORIX_AGENT_INTERNAL_BASE_CONSOLE_WINDOWS_H_
#define SORIX_AGENT_INTERNAL_BASE_CONSOLE_WINDOWS_H_

#include <windows.h>

#include <string_view>

namespace sorix::base::win {

// Whether `h` is a console screen buffer (GetConsoleMode succeeds on it);
// false for a file, a pipe or no handle.
bool IsConsole(HANDLE h);

// Writes the UTF-8 `text` to the console `h` as UTF-16: one WriteConsoleW
// call for the whole text, repeated only for what a short write left.
// Ill-formed UTF-8 shows as U+FFFD. Gives 0, or the Windows error code.
DWORD WriteConsoleUtf8(HANDLE h, std::string_view text);

}  // namespace sorix::base::win

#endif  // SORIX_AGENT_INTERNAL_BASE_CONSOLE_WINDOWS_H_
