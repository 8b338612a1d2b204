// The text escapers behind the JSON line. Each writes `text` as the inside
// of a JSON string, in the line's form (the escapes, U+FFFD for each byte
// that starts no valid UTF-8 sequence), at `d` and returns the end of what
// it wrote. `d` needs room for kMaxGrowth bytes per text byte plus kSlack:
// stores may reach kSlack bytes past the end of the output.
#ifndef SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_ESCAPE_H_
#define SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_ESCAPE_H_

#include <cstddef>
#include <string_view>

namespace sorix::sink::escape {

constexpr std::size_t kSlack = 32;
// The most bytes one text byte becomes: a control byte as \u00xx.
constexpr std::size_t kMaxGrowth = 6;

// One character at a time through a table: the reference that every faster
// escaper must match byte for byte, and the line's escaper on processors
// that the vector kernel does not serve.
char* Scalar(char* d, std::string_view text);

// Sixteen bytes at a time with SSE2 on x86 (jsonline_escape_sse2.cpp); the
// same as Scalar elsewhere.
char* Vector(char* d, std::string_view text);

// Whether Vector is a kernel of its own on this target (and not Scalar).
bool HaveVector();

// Texts shorter than this go through Scalar even where there is a kernel:
// a host, process or DNS name is done before the kernel has set up its
// first block (the Escape figures are in bench/README.md).
constexpr std::size_t kVectorFrom = 32;

// The line's escaper: by the text's length, the faster of the two.
inline char* Text(char* d, std::string_view text) {
  return text.size() < kVectorFrom ? Scalar(d, text) : Vector(d, text);
}

}  // namespace sorix::sink::escape

#endif  // SORIX_AGENT_INTERNAL_SINK_JSONLINE_JSONLINE_ESCAPE_H_
