#include "agent/internal/sink/http.h"

namespace sorix::sink {

bool ValidHeaderField(const HttpHeader& h) {
  // The explicit length keeps the final NUL in the set; a view built from the bare literal would
  // end before it.
  constexpr std::string_view kBadInName(":\r\n\0", 4);
  constexpr std::string_view kBadInValue("\r\n\0", 3);
  return !h.name.empty() &&
         h.name.find_first_of(kBadInName) == std::string::npos &&
         h.value.find_first_of(kBadInValue) == std::string::npos;
}

base::Result<void> HttpClient::Connect(const std::string&,
                                       std::chrono::steady_clock::time_point) {
  return {};
}

}  // namespace sorix::sink
