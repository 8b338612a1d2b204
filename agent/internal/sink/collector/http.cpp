#include "agent/internal/sink/collector/http.h"

#include <algorithm>
#include <string>

namespace sorix::sink {

bool ValidHeaderField(const HttpHeader& h) {
  constexpr std::string_view kBadInName(":\r\n\0", 4);
  constexpr std::string_view kBadInValue("\r\n\0", 3);
  return !h.name.empty() &&
         h.name.find_first_of(kBadInName) == std::string::npos &&
         h.value.find_first_of(kBadInValue) == std::string::npos;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host part of an absolute URL's authority: after any user information
// and before any port; an IPv6 literal keeps its brackets.
std::string_view HostOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority
                                           : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool Loopback(std::string_view host) {
  const std::string h = Lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  for (std::size_t i = 0; i <= h.size();) {
    const std::size_t dot = std::min(h.find('.', i), h.size());
    const std::string_view n(h.data() + i, dot - i);
    if (n.empty() || n.size() > 3 ||
        n.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(n)) > 255) {
      return false;
    }
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::string_view ClearTextHost(std::string_view url) {
  if (!URLProblem(url).empty()) return {};
  if (Lower(url.substr(0, url.find("://"))) != "http") return {};
  const std::string_view host = HostOf(url);
  return Loopback(host) ? std::string_view() : host;
}

std::string_view URLProblem(std::string_view url) {
  constexpr std::string_view kNoScheme =
      "URL must start with http:// or https://";
  constexpr std::string_view kNoHost = "URL has no host";
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return kNoScheme;
  std::string name(url.substr(0, scheme));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name != "http" && name != "https") return kNoScheme;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The host comes after any user information and before any port; an
  // IPv6 literal is in brackets.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  bool host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    host = close != std::string_view::npos && close > 1;
  } else {
    host = !authority.empty() && authority.front() != ':';
  }
  return host ? std::string_view() : kNoHost;
}

base::Result<void> HttpClient::Connect(const std::string&,
                                       std::chrono::steady_clock::time_point) {
  return {};
}

base::Error ConnectError(const base::Error& postError) {
  constexpr std::string_view kPost = "post: ";
  std::string_view text = postError.message();
  if (text.starts_with(kPost)) text.remove_prefix(kPost.size());
  return base::Error("connect: " + std::string(text), postError.code());
}

}  // namespace sorix::sink
