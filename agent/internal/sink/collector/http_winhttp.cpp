// The collector's HTTP client on WinHTTP. One WinHTTP session per client
// keeps the connections for reuse. Post drives WinHTTP in its asynchronous
// mode and waits for each step only until the request's deadline: WinHTTP's
// own time-outs apply to each step on its own (resolve, connect, send,
// receive), so that a server answering a byte at a time could hold a post
// for several times its deadline. When the deadline passes the request
// handle is closed, which cancels what WinHTTP has under way.
#include "agent/internal/sink/collector/http.h"

// winsock2.h must come before windows.h, which would otherwise bring in the
// older winsock.h; the comment below keeps the formatter from merging the
// two blocks and sorting them together.
#include <winsock2.h>
#include <ws2tcpip.h>
// Now windows.h.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/internal/sys/file.h"
#include "agent/internal/sys/win32.h"

namespace sorix::sink {
namespace {

using std::chrono::steady_clock;

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  InternetHandle(InternetHandle&& o) noexcept
      : h_(std::exchange(o.h_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_ = nullptr;
};

struct NamedCode {
  DWORD code;
  const char* name;
};

// The WinHTTP errors a post can meet, by name: their texts live in
// winhttp.dll and are missing where it has none (Wine).
constexpr NamedCode kWinHttpErrors[] = {
    {ERROR_WINHTTP_TIMEOUT, "ERROR_WINHTTP_TIMEOUT"},
    {ERROR_WINHTTP_INTERNAL_ERROR, "ERROR_WINHTTP_INTERNAL_ERROR"},
    {ERROR_WINHTTP_INVALID_URL, "ERROR_WINHTTP_INVALID_URL"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "ERROR_WINHTTP_UNRECOGNIZED_SCHEME"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "ERROR_WINHTTP_NAME_NOT_RESOLVED"},
    {ERROR_WINHTTP_SHUTDOWN, "ERROR_WINHTTP_SHUTDOWN"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "ERROR_WINHTTP_OPERATION_CANCELLED"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "ERROR_WINHTTP_CANNOT_CONNECT"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "ERROR_WINHTTP_CONNECTION_ERROR"},
    {ERROR_WINHTTP_RESEND_REQUEST, "ERROR_WINHTTP_RESEND_REQUEST"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
     "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
     "ERROR_WINHTTP_SECURE_CERT_CN_INVALID"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED,
     "ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "ERROR_WINHTTP_SECURE_INVALID_CA"},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED,
     "ERROR_WINHTTP_SECURE_CERT_REV_FAILED"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
     "ERROR_WINHTTP_INVALID_SERVER_RESPONSE"},
    {ERROR_WINHTTP_INVALID_HEADER, "ERROR_WINHTTP_INVALID_HEADER"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "ERROR_WINHTTP_SECURE_CHANNEL_ERROR"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, "ERROR_WINHTTP_SECURE_INVALID_CERT"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, "ERROR_WINHTTP_SECURE_CERT_REVOKED"},
    {ERROR_WINHTTP_SECURE_FAILURE, "ERROR_WINHTTP_SECURE_FAILURE"},
    {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE,
     "ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE"},
    {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "ERROR_WINHTTP_HEADER_SIZE_OVERFLOW"},
};

// "post: STEP: NAME: TEXT". Neither the URL nor a header value is part of
// it: the URL may carry a password and the headers carry the key.
base::Error PostError(std::string_view step, DWORD code) {
  std::string msg = "post: ";
  msg.append(step).append(": ");
  const auto known = std::ranges::find(kWinHttpErrors, code, &NamedCode::code);
  if (known != std::end(kWinHttpErrors)) msg.append(known->name).append(": ");
  msg.append(sys::ErrorText(code));
  return base::Error(std::move(msg), code);
}

// Milliseconds left until `end`, at least 1: WinHTTP reads 0 as "no limit".
int MillisLeft(steady_clock::time_point end) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(end - steady_clock::now());
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, INT_MAX));
}

bool SetTimeouts(HINTERNET request, steady_clock::time_point end) {
  const int ms = MillisLeft(end);
  DWORD headers = static_cast<DWORD>(ms);
  return ::WinHttpSetTimeouts(request, ms, ms, ms, ms) &&
         ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                            &headers, sizeof headers);
}

// The reasons WINHTTP_CALLBACK_STATUS_SECURE_FAILURE gives, as text.
constexpr NamedCode kSecureFailures[] = {
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
     "certificate chain ends in an unknown or untrusted CA"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
     "certificate name does not match the host"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
     "certificate expired or not yet valid"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
     "certificate revocation could not be checked"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE,
     "certificate not meant for server authentication"},
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "certificate invalid"},
    {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR,
     "secure channel error"},
};

// The reasons in `flags` (WINHTTP_CALLBACK_STATUS_FLAG_*), separated by
// commas; "" for none.
std::string SecureFailureText(DWORD flags) {
  std::string text;
  for (const NamedCode& f : kSecureFailures) {
    if ((flags & f.code) == 0) continue;
    if (!text.empty()) text += ", ";
    text += f.name;
  }
  return text;
}

// "post: STEP: deadline exceeded".
base::Error DeadlineError(std::string_view step) {
  std::string msg = "post: ";
  msg.append(step).append(": deadline exceeded");
  return base::Error(std::move(msg), ERROR_WINHTTP_TIMEOUT);
}

// One request as WinHTTP's callback thread and Post share it. Post may give
// up at the deadline while an operation is still under way; WinHTTP may then
// still write from the body or read into the buffer until the closed handle
// has let go of them. So the exchange holds its own copy of the body and
// lives until both Post has let go of it and WinHTTP has reported the
// handle closing (two references).
class Exchange {
 public:
  struct Completion {
    DWORD error = ERROR_SUCCESS;  // ERROR_SUCCESS: the step succeeded
    DWORD bytes = 0;              // written or read, for those steps
  };

  explicit Exchange(std::string_view body) : body_(body) {}

  std::string_view body() const { return body_; }
  char* buffer() { return buf_; }
  // Also the part of a response body that Post reads before it lets go.
  static constexpr DWORD kBufferSize = 4096;

  // Before each asynchronous call: forget the previous step's completion.
  void Arm() {
    std::lock_guard lock(mu_);
    completion_.reset();
  }
  // The step's completion, or nullopt when `end` or a cancel came first.
  std::optional<Completion> Wait(steady_clock::time_point end) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, end,
                   [&] { return completion_.has_value() || cancelled_; });
    if (cancelled_) return std::nullopt;
    return completion_;
  }
  // Ends the wait under way and every later one; Post then closes the
  // request handle, which cancels what WinHTTP has under way.
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  bool Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // The flags of the last TLS failure of this request, 0 for none.
  DWORD SecureFlags() const { return secureFlags_.load(); }

  void Release() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  // WinHTTP's status callback, registered on the session: every handle made
  // from it inherits it. The context is the request's Exchange, or 0 for
  // the connection handles.
  static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status,
                                LPVOID info, DWORD length) {
    auto* x = reinterpret_cast<Exchange*>(context);
    if (x == nullptr) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        x->Complete({});
        break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        x->Complete({.bytes = *static_cast<const DWORD*>(info)});
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        x->Complete({.bytes = length});
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const auto* r = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
        x->Complete({.error = r->dwError != ERROR_SUCCESS
                                  ? r->dwError
                                  : ERROR_WINHTTP_INTERNAL_ERROR});
        break;
      }
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr && length >= sizeof(DWORD)) {
          x->secureFlags_.store(*static_cast<const DWORD*>(info));
        }
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        x->Release();  // WinHTTP's reference: the last callback
        break;
      default:
        break;
    }
  }

 private:
  ~Exchange() = default;

  void Complete(Completion c) {
    {
      std::lock_guard lock(mu_);
      completion_ = c;
    }
    cv_.notify_all();
  }

  const std::string body_;
  char buf_[kBufferSize];
  std::atomic<int> refs_{2};  // Post's and the request handle's
  std::atomic<DWORD> secureFlags_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Completion> completion_;  // guarded by mu_
  bool cancelled_ = false;                // guarded by mu_
};

constexpr DWORD kCallbacks = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                             WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                             WINHTTP_CALLBACK_FLAG_HANDLES;

struct Target {
  bool secure = false;
  INTERNET_PORT port = 0;
  std::wstring host;
  std::wstring path;  // path and query, never empty
};

base::Result<Target> ParseURL(const std::string& url) {
  if (const auto bad = URLProblem(url); !bad.empty()) {
    return base::Fail("post: " + std::string(bad));
  }
  const std::wstring wide = sys::win::Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // -1 asks for pointers into `wide` instead of copies.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0,
                         &parts)) {
    return base::Fail(PostError("parse URL", ::GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP &&
      parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return base::Fail(
        PostError("parse URL", ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  }
  if (parts.dwHostNameLength == 0) {
    return base::Fail(PostError("parse URL", ERROR_WINHTTP_INVALID_URL));
  }
  Target t;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.port = parts.nPort;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  std::wstring_view extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment names a part of the answer, not of the request.
  extra = extra.substr(0, extra.find(L'#'));
  t.path.append(extra);
  if (t.path.empty() || t.path[0] != L'/') t.path.insert(0, 1, L'/');
  return t;
}

// Whether WinHTTP is known to go straight to servers rather than through a
// proxy: no proxy set for the machine (netsh winhttp set proxy) and, for a
// session that follows the user's settings too (`automatic`), none of
// those either: no fixed proxy, no PAC file and no automatic detection, any
// of which may route a URL through a proxy. Settings that cannot be read
// leave the route unknown, so false. That includes the user's settings
// missing altogether (ERROR_FILE_NOT_FOUND): that says only that there are
// none for this account (a service's account has none unless someone set
// them), not what the automatic session then does.
bool DirectRoute(bool automatic) {
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetDefaultProxyConfiguration(&info)) return false;
  if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY) return false;
  if (!automatic) return true;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&user)) return false;
  const bool direct = !user.fAutoDetect && user.lpszAutoConfigUrl == nullptr &&
                      user.lpszProxy == nullptr;
  for (LPWSTR p :
       {user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass}) {
    if (p != nullptr) ::GlobalFree(p);
  }
  return direct;
}

// Winsock, started once for the life of the process.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// One TCP connection attempt to `addr` that gives up at `end`; the socket
// is closed again either way. Gives 0 or the Winsock error.
int TryConnect(const ADDRINFOW& addr, steady_clock::time_point end) {
  const SOCKET s = ::socket(addr.ai_family, addr.ai_socktype, addr.ai_protocol);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  int err = 0;
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    err = ::WSAGetLastError();
  } else if (::connect(s, addr.ai_addr, static_cast<int>(addr.ai_addrlen)) !=
             0) {
    err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      const int ms = MillisLeft(end);
      timeval wait{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
      const int n = ::select(0, nullptr, &writable, &failed, &wait);
      if (n == 0) {
        err = WSAETIMEDOUT;
      } else if (n < 0) {
        err = ::WSAGetLastError();
      } else {
        int soError = 0;
        int len = sizeof soError;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError),
                     &len);
        err = FD_ISSET(s, &writable) && soError == 0
                  ? 0
                  : (soError != 0 ? soError : WSAECONNREFUSED);
      }
    }
  }
  ::closesocket(s);
  return err;
}

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {
    // No user agent: the request carries none, as with the POSIX client.
    // The machine's proxy configuration as a browser would use it: the
    // netsh setting, the user's fixed proxy, PAC file and automatic
    // detection. Systems before Windows 8.1 know only the netsh setting
    // and refuse the automatic kind as an invalid parameter.
    session_ = InternetHandle(::WinHttpOpen(
        nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    automaticProxy_ = session_.get() != nullptr;
    if (session_.get() == nullptr &&
        ::GetLastError() == ERROR_INVALID_PARAMETER) {
      session_ = InternetHandle(::WinHttpOpen(
          nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    }
    if (session_.get() == nullptr) {
      sessionError_ = ::GetLastError();
    } else if (::WinHttpSetStatusCallback(session_.get(), Exchange::OnStatus,
                                          kCallbacks, 0) ==
               WINHTTP_INVALID_STATUS_CALLBACK) {
      sessionError_ = ::GetLastError();
      session_ = InternetHandle();
    }
  }

  base::Result<int> Post(const std::string& url,
                         std::span<const HttpHeader> headers,
                         std::string_view body,
                         steady_clock::time_point deadline) override {
    std::lock_guard lock(mu_);
    if (Cancelled()) return base::Fail("post: cancelled");
    if (session_.get() == nullptr) {
      return base::Fail(PostError("open session", sessionError_));
    }
    if (!opts_.caFile.empty()) {
      // WinHTTP checks servers against the system's certificate store only.
      return base::Fail(
          "post: a CA file is not supported here; the system's certificate "
          "store is used");
    }
    const steady_clock::time_point end = EndOf(deadline);
    if (end <= steady_clock::now()) {
      return base::Fail("post: deadline exceeded");
    }
    if (body.size() > MAXDWORD) {
      return base::Fail(PostError("send request", ERROR_INVALID_PARAMETER));
    }

    auto target = ParseURL(url);
    if (!target) return base::Fail(std::move(target.error()));

    std::wstring fields;
    for (const HttpHeader& h : headers) {
      if (!ValidHeaderField(h)) {
        return base::Fail("post: invalid header field " + h.name);
      }
      fields += sys::win::Widen(h.name + ": " + h.value);
      fields += L"\r\n";
    }
    fields += L"Accept-Encoding: gzip\r\n";

    InternetHandle connection(::WinHttpConnect(
        session_.get(), target->host.c_str(), target->port, 0));
    if (connection.get() == nullptr) {
      return base::Fail(PostError("connect", ::GetLastError()));
    }
    // Released after the request handle below is closed: declared first.
    struct Ref {
      Exchange* x;
      ~Ref() {
        if (x != nullptr) x->Release();
      }
    } ref{nullptr};
    InternetHandle request(::WinHttpOpenRequest(
        connection.get(), L"POST", target->path.c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (request.get() == nullptr) {
      return base::Fail(PostError("open request", ::GetLastError()));
    }
    auto* x = new Exchange(body);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x);
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE,
                            &context, sizeof context)) {
      const DWORD err = ::GetLastError();
      x->Release();  // the handle closes without it: both references go
      x->Release();
      return base::Fail(PostError("set options", err));
    }
    ref.x = x;
    // Cancel reaches this exchange until the request handle closes:
    // declared after it, the guard lets go first.
    struct Current {
      WinHttpClient* c;
      explicit Current(WinHttpClient* client, Exchange* x) : c(client) {
        std::lock_guard lock(c->cancelMu_);
        c->current_ = x;
        if (c->cancelled_) x->Cancel();
      }
      ~Current() {
        std::lock_guard lock(c->cancelMu_);
        c->current_ = nullptr;
      }
    } current(this, x);

    // An answer is the answer: no redirect is followed, no cookie kept, no
    // login answered on the program's behalf. Server certificates keep
    // WinHTTP's checks; none is switched off.
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES |
                WINHTTP_DISABLE_AUTHENTICATION;
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off,
                            sizeof off)) {
      return base::Fail(PostError("set options", ::GetLastError()));
    }
    if (!::WinHttpAddRequestHeaders(
            request.get(), fields.c_str(), static_cast<DWORD>(fields.size()),
            WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      // The text names the error, never the header that caused it.
      return base::Fail(PostError("set headers", ::GetLastError()));
    }

    // Runs one asynchronous step: `call` starts it; gives its completion,
    // or the error of the call, or of the deadline. WinHTTP's own time-outs
    // stay set to what is left, so that nothing waits inside WinHTTP after
    // the deadline either.
    const auto step = [&](std::string_view name,
                          auto call) -> base::Result<Exchange::Completion> {
      x->Arm();
      if (!SetTimeouts(request.get(), end) || !call()) {
        return base::Fail(Failure(name, ::GetLastError(), *x, end));
      }
      const auto done = x->Wait(end);
      if (!done && x->Cancelled()) return base::Fail("post: cancelled");
      if (!done) return base::Fail(DeadlineError(name));
      if (done->error != ERROR_SUCCESS) {
        return base::Fail(Failure(name, done->error, *x, end));
      }
      return *done;
    };

    // The body goes out through WinHttpWriteData, not with the request:
    // WinHTTP then holds no copy of it, and so cannot post it again on a
    // fresh connection by itself when a kept-alive one dies after the body
    // went out. The request is sent once; such a death is an error.
    const DWORD size = static_cast<DWORD>(body.size());
    const auto send = [&] {
      return ::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS,
                                  0, WINHTTP_NO_REQUEST_DATA, 0, size,
                                  reinterpret_cast<DWORD_PTR>(x));
    };
    auto sent = step("send request", send);
    if (!sent && sent.error().code() == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED) {
      // The server asks for a client certificate but may do without one:
      // go on without, as curl does. This comes before any of the body was
      // handed to WinHTTP (that happens only once the send completed), so
      // the batch cannot reach the server twice.
      if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                              WINHTTP_NO_CLIENT_CERT_CONTEXT, 0)) {
        return base::Fail(PostError("set options", ::GetLastError()));
      }
      sent = step("send request", send);
    }
    if (!sent) return base::Fail(std::move(sent.error()));

    for (std::string_view left = x->body(); !left.empty();) {
      auto wrote = step("send request", [&] {
        return ::WinHttpWriteData(request.get(), left.data(),
                                  static_cast<DWORD>(left.size()), nullptr);
      });
      if (!wrote) return base::Fail(std::move(wrote.error()));
      if (wrote->bytes == 0) {
        return base::Fail(
            PostError("send request", ERROR_WINHTTP_CONNECTION_ERROR));
      }
      left.remove_prefix(std::min<std::size_t>(wrote->bytes, left.size()));
    }
    auto answered = step("receive response", [&] {
      return ::WinHttpReceiveResponse(request.get(), nullptr);
    });
    if (!answered) return base::Fail(std::move(answered.error()));
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (!::WinHttpQueryHeaders(
            request.get(),
            WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
            WINHTTP_NO_HEADER_INDEX)) {
      return base::Fail(PostError("read status", ::GetLastError()));
    }

    // The status is the result; the body is read only so far, and what
    // goes wrong while reading it, the deadline included, changes nothing.
    DWORD got = 0;
    while (got < Exchange::kBufferSize) {
      auto read = step("read body", [&] {
        return ::WinHttpReadData(request.get(), x->buffer() + got,
                                 Exchange::kBufferSize - got, nullptr);
      });
      if (!read || read->bytes == 0) break;
      got += read->bytes;
    }
    return static_cast<int>(status);
  }

  // WinHTTP has no way to open a connection without a request, so this
  // opens a TCP connection itself, and only where WinHTTP would go straight
  // to the server at an address written in the URL: where a proxy may be in
  // use (DirectRoute), for a host name (a name lookup has no deadline that
  // Windows keeps; GetAddrInfoEx's time-out and cancel leave the lookups of
  // synchronous name providers running), or when Winsock is missing, it
  // gives success and leaves the finding out to Post, which keeps the
  // deadline. The TLS handshake is not tried. Failures read as WinHTTP's own
  // for the same post.
  base::Result<void> Connect(const std::string& url,
                             steady_clock::time_point deadline) override {
    if (Cancelled()) return base::Fail("connect: cancelled");
    const steady_clock::time_point end = EndOf(deadline);
    if (end <= steady_clock::now()) {
      return base::Fail(ConnectError(base::Error("post: deadline exceeded")));
    }
    auto target = ParseURL(url);
    if (!target) return base::Fail(ConnectError(target.error()));
    if (!DirectRoute(automaticProxy_) || !WinsockReady()) return {};

    std::wstring host = target->host;
    if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') {
      host = host.substr(1, host.size() - 2);  // an IPv6 literal
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Addresses only: no name service is asked.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    ADDRINFOW* found = nullptr;
    const std::wstring port = std::to_wstring(target->port);
    if (::GetAddrInfoW(host.c_str(), port.c_str(), &hints, &found) != 0) {
      return {};  // a host name
    }
    int err = WSAECONNREFUSED;
    for (const ADDRINFOW* a = found; a != nullptr; a = a->ai_next) {
      err = TryConnect(*a, end);
      if (err == 0 || err == WSAETIMEDOUT) break;
    }
    ::FreeAddrInfoW(found);
    if (err == 0) return {};
    return base::Fail(ConnectError(PostError(
        "send request", err == WSAETIMEDOUT ? ERROR_WINHTTP_TIMEOUT
                                            : ERROR_WINHTTP_CANNOT_CONNECT)));
  }

  // WinHTTP's way to end a request under way is to close its handle, and no
  // other thread may use a handle once it is closed: so the post's own
  // thread, woken here, closes it as it returns.
  void Cancel() override {
    std::lock_guard lock(cancelMu_);
    cancelled_ = true;
    if (current_ != nullptr) current_->Cancel();
  }

 private:
  bool Cancelled() {
    std::lock_guard lock(cancelMu_);
    return cancelled_;
  }

  // The error of step `name` that failed with `code`; a TLS failure says
  // what was wrong with the server's certificate, when WinHTTP said.
  static base::Error Failure(std::string_view name, DWORD code,
                             const Exchange& x, steady_clock::time_point end) {
    // WinHTTP's own time-outs are set to what is left of the deadline, and
    // may fire a moment before the wait for the step gives up (Wine reports
    // them as the socket's WSAETIMEDOUT).
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT ||
        steady_clock::now() >= end) {
      return DeadlineError(name);
    }
    base::Error err = PostError(name, code);
    const std::string why = SecureFailureText(x.SecureFlags());
    if (why.empty()) return err;
    return base::Error(err.message() + " (" + why + ")", code);
  }

  // `deadline`, or sooner when the client's own timeout runs out first.
  steady_clock::time_point EndOf(steady_clock::time_point deadline) const {
    if (opts_.timeout <= std::chrono::nanoseconds::zero()) return deadline;
    return std::min(
        deadline, steady_clock::now() +
                      std::chrono::ceil<steady_clock::duration>(opts_.timeout));
  }

  const HttpClientOptions opts_;
  std::mutex mu_;
  InternetHandle session_;  // used under mu_
  DWORD sessionError_ = ERROR_SUCCESS;
  // The session follows the user's proxy settings as well as the netsh one.
  bool automaticProxy_ = false;
  std::mutex cancelMu_;
  bool cancelled_ = false;       // guarded by cancelMu_
  Exchange* current_ = nullptr;  // the post under way; guarded by cancelMu_
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& opts) {
  return std::make_unique<WinHttpClient>(opts);
}

}  // namespace sorix::sink
