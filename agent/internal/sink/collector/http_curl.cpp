#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "agent/internal/sink/collector/http.h"

namespace sorix::sink {
namespace {

// The part of a response body that Post reads before it lets go.
constexpr std::size_t kMaxResponseBody = 4096;

class EasyHandle {
 public:
  EasyHandle() = default;
  explicit EasyHandle(CURL* h) : h_(h) {}
  EasyHandle(EasyHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  EasyHandle& operator=(EasyHandle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~EasyHandle() {
    if (h_ != nullptr) curl_easy_cleanup(h_);
  }
  CURL* get() const { return h_; }

 private:
  CURL* h_ = nullptr;
};

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The body of one post, handed to curl as it asks for it. curl is given no
// way to rewind it: a connection that dies after the body went out then
// fails the transfer (CURLE_SEND_FAIL_REWIND) where curl would otherwise
// post the whole request again on a fresh connection, unasked. A request
// that died before any of its body went out is still tried again, which is
// safe, as the server cannot have acted on it.
struct Upload {
  std::string_view left;
};

std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  const std::size_t k = std::min(size * n, u->left.size());
  std::memcpy(buf, u->left.data(), k);
  u->left.remove_prefix(k);
  return k;
}

// What the callbacks learn about the response of one transfer.
struct Exchange {
  int pendingStatus = 0;  // status of the header block being read
  int status = 0;         // set once a final (non-1xx) header block ended
  std::size_t bodyRead = 0;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      const char* first = line.data() + sp + 1;
      const auto [ptr, ec] =
          std::from_chars(first, line.data() + line.size(), code);
      if (ec == std::errc() && ptr - first == 3) x->pendingStatus = code;
    }
  } else if ((line == "\r\n" || line == "\n") && x->pendingStatus >= 200 &&
             x->status == 0) {
    x->status = x->pendingStatus;
  }
  return size * n;
}

std::size_t OnBody(char*, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  x->bodyRead += size * n;
  // Returning less than was given ends the transfer; curl then drops the
  // connection instead of reading the rest of a large body.
  return x->bodyRead > kMaxResponseBody ? 0 : size * n;
}

// Called by curl while a transfer runs, at least about once a second even
// when nothing moves; a non-zero answer aborts the transfer.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(p)->load() ? 1 : 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions opts) : opts_(std::move(opts)) {}

  base::Result<int> Post(
      const std::string& url, std::span<const HttpHeader> headers,
      std::string_view body,
      std::chrono::steady_clock::time_point deadline) override {
    if (const auto bad = URLProblem(url); !bad.empty()) {
      return base::Fail("post: " + std::string(bad));
    }
    std::lock_guard lock(mu_);
    if (cancelled_.load()) return base::Fail("post: cancelled");
    if (easy_.get() == nullptr) {
      GlobalInit();
      easy_ = EasyHandle(curl_easy_init());
      if (easy_.get() == nullptr) return base::Fail("post: curl_easy_init");
    }
    CURL* h = easy_.get();
    // Reset drops the options of the previous request but keeps the open
    // connections, so batches reuse one connection.
    curl_easy_reset(h);

    const auto left = TimeLeft(deadline);
    if (left <= std::chrono::milliseconds::zero()) {
      return base::Fail("post: deadline exceeded");
    }

    HeaderList list;
    for (const auto& hdr : headers) {
      // curl sends header lines as given: a line break inside a value
      // would start a header of its own.
      if (!ValidHeaderField(hdr)) {
        return base::Fail("post: invalid header field " + hdr.name);
      }
      if (!list.Append(hdr.name + ": " + hdr.value)) {
        return base::Fail("post: out of memory");
      }
    }
    // curl would otherwise hold a larger body back for up to a second
    // waiting for "100 Continue", which collectors need not send.
    if (!list.Append("Expect:")) return base::Fail("post: out of memory");

    Exchange x;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    SetCommon(h, url, left);
    Upload upload{body};
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);

    const CURLcode rc = curl_easy_perform(h);
    // The errbuf and header list die with this call.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    // Once the final status is in, what happens to the body does not matter.
    if (x.status != 0) return x.status;
    if (rc == CURLE_OK) return base::Fail("post: no response status");
    return base::Fail(TransferError(rc, errbuf));
  }

  base::Result<void> Connect(
      const std::string& url,
      std::chrono::steady_clock::time_point deadline) override {
    if (const auto bad = URLProblem(url); !bad.empty()) {
      return base::Fail(ConnectError(base::Error("post: " + std::string(bad))));
    }
    if (cancelled_.load()) return base::Fail("connect: cancelled");
    const auto left = TimeLeft(deadline);
    if (left <= std::chrono::milliseconds::zero()) {
      return base::Fail(ConnectError(base::Error("post: deadline exceeded")));
    }
    GlobalInit();
    // A handle of its own: a connection made only to be closed must not
    // stay in the cache of the one that posts.
    EasyHandle probe(curl_easy_init());
    if (probe.get() == nullptr) {
      return base::Fail(ConnectError(base::Error("post: curl_easy_init")));
    }
    CURL* h = probe.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    SetCommon(h, url, left);
    // Connects (through a proxy, and with the TLS handshake for https) and
    // stops before any request is sent.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return {};
    return base::Fail(ConnectError(base::Error(TransferError(rc, errbuf))));
  }

  void Cancel() override { cancelled_.store(true); }

 private:
  // What is left of `deadline`, never more than the client's own timeout.
  std::chrono::milliseconds TimeLeft(
      std::chrono::steady_clock::time_point deadline) const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (opts_.timeout > std::chrono::nanoseconds::zero()) {
      left = std::min(
          left, std::chrono::ceil<std::chrono::milliseconds>(opts_.timeout));
    }
    return left;
  }

  // The options a post and a bare connection share: where to, how long,
  // and how the server is checked.
  void SetCommon(CURL* h, const std::string& url,
                 std::chrono::milliseconds left) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (!opts_.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, opts_.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }

  // curl's texts name the host and port at most, never a header value.
  static std::string TransferError(CURLcode rc, const char* errbuf) {
    if (rc == CURLE_SEND_FAIL_REWIND) {
      return "post: connection lost after the request was sent, before a "
             "response";
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) return "post: cancelled";
    std::string msg = "post: ";
    // The time-out is the deadline of the whole request.
    if (rc == CURLE_OPERATION_TIMEDOUT) msg += "deadline exceeded: ";
    msg += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return msg;
  }

  const HttpClientOptions opts_;
  std::atomic<bool> cancelled_{false};  // set once, by Cancel
  std::mutex mu_;
  EasyHandle easy_;  // created on first use; guarded by mu_
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& opts) {
  return std::make_unique<CurlClient>(opts);
}

}  // namespace sorix::sink
