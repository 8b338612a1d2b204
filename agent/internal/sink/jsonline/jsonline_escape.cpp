#include "agent/internal/sink/jsonline/jsonline_escape.h"

#include "agent/internal/sink/jsonline/jsonline_char.h"

namespace sorix::sink {

// Plain C++ on purpose: this is what the vector kernel is held against in
// the tests and the fuzz target, so it stays simple enough to read at a
// glance. An ASCII byte costs one table load and one store.
char* escape::Scalar(char* d, std::string_view text) {
  const UChar* s = reinterpret_cast<const UChar*>(text.data());
  const UChar* const end = s + text.size();
  while (s < end) {
    const Cursor c = PutChar(s, d, end);
    s = c.s;
    d = c.d;
  }
  return d;
}

}  // namespace sorix::sink
