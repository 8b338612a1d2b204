// The text escapers behind the JSON line, open to tests that hold one
// against the other. Both write `text` as the inside of a JSON string, in
// the line's form, at `d` and return the end of what they wrote. `d` needs
// room for six bytes per text byte plus kSlack: stores may reach kSlack
// bytes past the end of the output.
#ifndef SORIX_AGENT_INTERNAL_SINK_JSONLINE_ESCAPE_H_
#define SORIX_AGENT_INTERNAL_SINK_JSONLINE_ESCAPE_H_

#include <cstddef>
#include <string_view>

namespace sorix::sink::escape {

constexpr std::size_t kSlack = 32;

// Sixteen bytes at a time with the target's baseline vectors.
char* Portable(char* d, std::string_view text);

// Thirty-two bytes at a time with AVX2 on x86-64; only to be called when
// HaveWide() says the processor has it. Elsewhere the same as Portable.
char* Wide(char* d, std::string_view text);
bool HaveWide();

}  // namespace sorix::sink::escape

#endif  // SORIX_AGENT_INTERNAL_SINK_JSONLINE_ESCAPE_H_
