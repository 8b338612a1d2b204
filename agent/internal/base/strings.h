// Small text helpers shared by the program's messages.
#ifndef SORIX_AGENT_INTERNAL_BASE_STRINGS_H_
#define SORIX_AGENT_INTERNAL_BASE_STRINGS_H_

#include <string>
#include <string_view>

namespace sorix::base {

// `s` in double quotes with backslash escapes, as messages show names and
// values: \" and \\, \a \b \f \n \r \t \v, \xNN for other control bytes and
// for bytes that are not valid UTF-8, \uNNNN (or \UNNNNNNNN) for characters
// that do not print (other spaces, format characters, private use).
// Printable characters stay as they are.
std::string Quote(std::string_view s);

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_STRINGS_H_
