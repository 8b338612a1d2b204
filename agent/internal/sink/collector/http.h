// The HTTP client the collector sink posts its batches with: libcurl on POSIX
// (http_curl.cpp), WinHTTP on Windows (http_winhttp.cpp).
#ifndef SORIX_AGENT_INTERNAL_SINK_COLLECTOR_HTTP_H_
#define SORIX_AGENT_INTERNAL_SINK_COLLECTOR_HTTP_H_

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace sorix::sink {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Whether `h` can go on the wire as one header line: a name that is not
// empty and holds no colon, and neither name nor value holding a line break
// or NUL that would end the line early and start a header of its own. A
// sensor key read from a file is the value that needs this.
bool ValidHeaderField(const HttpHeader& h);

// What keeps a client from posting to `url`, or "" when nothing does: the
// URL must be absolute, with http or https (in any case) for its scheme,
// followed by "://" and a host. Anything else, a URL without a scheme among
// them, is refused before a connection is made, so that a key meant for
// TLS never goes out in clear text to a scheme some library guessed. The
// texts are "URL must start with http:// or https://" and "URL has no
// host".
std::string_view URLProblem(std::string_view url);

// The host of `url` (with its brackets, for an IPv6 literal) when the URL
// is a plain http:// one to a host that is not a loopback address
// ("localhost", 127.0.0.0/8, [::1]): a post there carries the sensor key and
// the records readable to anyone on the way. "" otherwise, and for a URL
// with a URLProblem.
std::string_view ClearTextHost(std::string_view url);

// One POST at a time; calls from several threads are serialised. Redirects
// are not followed and server certificates are verified by the platform's
// default rules.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Posts `body` to `url` (an http or https URL) in one request on the wire,
  // with its length sent in advance and each of `headers` replacing any value
  // the client would set itself. Gives the final status code once the status
  // line and header fields have arrived; at most 4096 bytes of the response
  // body are then read and dropped, and a read error or the deadline cutting
  // that read short does not change the result. A header that fails
  // ValidHeaderField gives the error "post: invalid header field NAME" and
  // sends nothing. No final status by `deadline` (or by the client's own
  // timeout), or any transport error, gives an error whose text holds neither
  // header values nor the body. A connection that dies once the body has gone
  // out (a kept-alive one the server closed, reset or answered with a cut
  // status line) is such an error: the request is never sent a second time, as
  // the server may have acted on it. A URL with a URLProblem gives "post: "
  // and that problem, and sends nothing.
  virtual base::Result<int> Post(
      const std::string& url, std::span<const HttpHeader> headers,
      std::string_view body,
      std::chrono::steady_clock::time_point deadline) = 0;

  // Opens a connection to the server of `url` the way Post would (through
  // the same proxy, with the same TLS checks), sends no request and closes
  // it again. Gives the error Post would give for a server that cannot be
  // reached by `deadline`. It lets a caller whose last post got no answer
  // find out cheaply whether the server is back before it prepares a large
  // body. A client that cannot open a connection on its own gives success:
  // its Post finds out instead. Its errors read as Post's, led by
  // "connect: " instead of "post: " (see ConnectError), since no post was
  // made.
  virtual base::Result<void> Connect(
      const std::string& url, std::chrono::steady_clock::time_point deadline);

  // For a process that is about to end: the post or connection check under
  // way, if any, ends at once with the error "post: cancelled" ("connect:
  // cancelled"), and so does every later one, before it sends anything.
  // There is no undoing it. May be called from any thread, while a post is
  // under way too. The default does nothing, for clients that never wait.
  virtual void Cancel() {}
};

// Connect's error for the error a post would meet at the same step: the same
// text and code, led by "connect: " where the post's is led by "post: ".
base::Error ConnectError(const base::Error& postError);

struct HttpClientOptions {
  // The overall limit of one request, on top of its deadline; zero or below
  // sets none.
  std::chrono::nanoseconds timeout{0};
  // A PEM file of CA certificates to verify servers with instead of the
  // system's; empty means the system's.
  std::string caFile;
};

// Never fails: what the platform cannot set up shows as an error of Post.
std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& opts);

}  // namespace sorix::sink

#endif  // SORIX_AGENT_INTERNAL_SINK_COLLECTOR_HTTP_H_
