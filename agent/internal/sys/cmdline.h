// Splitting a Windows command line into arguments. Portable, so that the
// rules are tested everywhere; sys_windows.cpp applies them to the
// process's own command line.
#ifndef SORIX_AGENT_INTERNAL_SYS_CMDLINE_H_
#define SORIX_AGENT_INTERNAL_SYS_CMDLINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace sorix::sys {

// The arguments of `line` as the Microsoft C runtime splits a command line
// for main's argv, the program name first (always present, maybe empty).
//
// The program name ends at the first blank or tab outside double quotes;
// its quotes are dropped and backslashes are plain characters. The other
// arguments are separated by runs of blanks and tabs; inside them:
// 2n backslashes before a double quote give n backslashes and the quote
// opens or closes a quoted part; 2n+1 backslashes before it give n
// backslashes and a literal quote; backslashes before anything else are
// literal; inside a quoted part two double quotes give one literal quote;
// a quoted part left open runs to the end of the line.
//
// Only blank, tab, backslash and double quote take part, so UTF-16 text
// (or any wider encoding) passes through unchanged.
std::vector<std::wstring> SplitCommandLine(std::wstring_view line);

}  // namespace sorix::sys

#endif  // SORIX_AGENT_INTERNAL_SYS_CMDLINE_H_
