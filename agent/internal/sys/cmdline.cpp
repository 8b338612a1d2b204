#include "agent/internal/sys/cmdline.h"

namespace sorix::sys {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  std::size_t i = 0;

  // The program name is a path, which holds no double quotes: it needs no
  // escapes, only quotes around blanks.
  std::wstring name;
  for (bool quoted = false; i < line.size(); ++i) {
    const wchar_t c = line[i];
    if (c == L'"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(c)) {
      break;
    } else {
      name.push_back(c);
    }
  }
  args.push_back(std::move(name));

  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size()) {
      const wchar_t c = line[i];
      if (c == L'\\') {
        std::size_t n = 0;
        for (; i < line.size() && line[i] == L'\\'; ++i) ++n;
        if (i < line.size() && line[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2 == 1) {
            arg.push_back(L'"');
            ++i;
          }
          // With an even count the quote is read next, as a delimiter.
        } else {
          arg.append(n, L'\\');
        }
      } else if (c == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg.push_back(L'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else if (!quoted && IsBlank(c)) {
        break;
      } else {
        arg.push_back(c);
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace sorix::sys
