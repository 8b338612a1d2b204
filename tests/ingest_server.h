// A loopback HTTP/1.1 server for tests and benchmarks of the collector sink.
// It records every request and answers from a handler the test supplies;
// given a Transport (tls_transport.h) it speaks TLS. Header-only, apart from
// its sockets (link sorix_loopback), so that unit tests, end-to-end tests and
// benchmarks can share it.
//
// Threading: one thread accepts, one thread serves each connection; the
// handler runs on the connection's thread and may block (a test can hold a
// request open until it releases it). Stop() joins every thread, so a
// blocking handler must be released before it.
#ifndef SORIX_TESTS_INGEST_SERVER_H_
#define SORIX_TESTS_INGEST_SERVER_H_

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/loopback/loopback.h"

namespace sorix::testing {

struct Request {
  std::string method;
  std::string target;   // path and query as sent
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  // Which of the server's connections it came on, counting from 1.
  std::size_t connection = 0;

  // The value of the first field named `name` (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

struct Reply {
  int status = 202;
  std::string body;
  // Never answer: keep the connection open until the client closes it.
  bool hang = false;
  // Declare this Content-Length instead of the body's size; when it is
  // larger, the server sends the body and then waits for the client to go.
  std::optional<std::size_t> declaredLength;
  // How the connection dies, once the whole request has been read, instead
  // of being answered: closed in order, reset, or closed after only the
  // start of a status line ("HTTP/1.1 2").
  enum class Drop { kNone, kClose, kReset, kCutStatus };
  Drop drop = Drop::kNone;
  // Send the answer a byte at a time with this pause after each, so that
  // every read of the client gets something long before any per-read
  // time-out while the whole answer takes long.
  std::chrono::milliseconds dribble{0};
};

// The bytes a server sends before it closes the connection, for `drop`.
inline std::string_view DroppedAnswer(Reply::Drop drop) {
  return drop == Reply::Drop::kCutStatus ? "HTTP/1.1 2" : "";
}

// One accepted connection's byte stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // > 0 bytes read; 0 at the end of the stream or on an error.
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  virtual bool Write(std::string_view data) = 0;
};

// Turns an accepted socket into a Stream, or nullptr to drop it (a failed
// handshake). The socket stays the server's to close.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::unique_ptr<Stream> Accept(loopback::Socket s) = 0;
};

class IngestServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  IngestServer() = default;
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;
  ~IngestServer() { Stop(); }

  // Listens on 127.0.0.1 at a free port. Connections go through `tls`
  // when given (the URL scheme is then https), else they are plain TCP.
  bool Start(std::shared_ptr<Transport> tls = nullptr) {
    tls_ = std::move(tls);
    listenFd_ = loopback::Listen(port_);
    if (listenFd_ == loopback::kNoSocket) return false;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  void Stop() {
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    acceptor_.join();
    loopback::Close(listenFd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      for (loopback::Socket fd : liveFds_) loopback::Shutdown(fd);
      conns.swap(connThreads_);
    }
    for (auto& t : conns) t.join();
  }

  int port() const { return port_; }
  std::string BaseURL(std::string_view path = "") const {
    return std::string(tls_ != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Set before the requests it should answer; the default answers 202.
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // With recording off only the count of requests is kept (benchmarks).
  void SetRecording(bool on) { recording_ = on; }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t RequestCount() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Waits until at least `n` requests have been read; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  // Connections accepted so far, whether or not a request came on them.
  std::size_t Connections() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Waits until `n` connections have been accepted and all of them have
  // ended; false on timeout.
  bool WaitForEndedConnections(std::size_t n,
                               std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return accepted_ >= n && liveFds_.empty(); });
  }
  // Connections that the client closed while the server still held them
  // open (after a hang or a cut-short body).
  std::size_t ClientCloses() const {
    std::lock_guard lock(mu_);
    return clientCloses_;
  }
  bool WaitForClientCloses(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return clientCloses_ >= n; });
  }

 private:
  class PlainStream : public Stream {
   public:
    explicit PlainStream(loopback::Socket fd) : fd_(fd) {}
    std::size_t Read(char* buf, std::size_t n) override {
      return loopback::Recv(fd_, buf, n);
    }
    bool Write(std::string_view data) override {
      return loopback::SendAll(fd_, data.data(), data.size());
    }

   private:
    loopback::Socket fd_;
  };

  void AcceptLoop() {
    while (!stopping_) {
      const loopback::Socket fd = loopback::Accept(listenFd_, 20);
      if (fd == loopback::kNoSocket) continue;
      std::lock_guard lock(mu_);
      const std::size_t number = ++accepted_;
      liveFds_.insert(fd);
      connThreads_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  void Serve(loopback::Socket fd, std::size_t number) {
    std::unique_ptr<Stream> conn =
        tls_ ? tls_->Accept(fd) : std::make_unique<PlainStream>(fd);
    if (conn && ServeRequests(*conn, number) == Reply::Drop::kReset) {
      loopback::ResetOnClose(fd);
    }
    conn.reset();
    {
      std::lock_guard lock(mu_);
      liveFds_.erase(fd);
      cv_.notify_all();
    }
    loopback::Close(fd);
  }

  // Gives how the connection is to end.
  Reply::Drop ServeRequests(Stream& conn, std::size_t number) {
    std::string in;
    char buf[65536];
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n = conn.Read(buf, sizeof buf);
        if (n == 0) return Reply::Drop::kNone;
        in.append(buf, n);
      }
      Request req;
      std::size_t contentLength = 0;
      if (!ParseHead(std::string_view(in).substr(0, headEnd), req,
                     contentLength)) {
        return Reply::Drop::kNone;
      }
      in.erase(0, headEnd + 4);
      while (in.size() < contentLength) {
        const std::size_t n = conn.Read(buf, sizeof buf);
        if (n == 0) return Reply::Drop::kNone;
        in.append(buf, n);
      }
      req.body = in.substr(0, contentLength);
      req.connection = number;
      in.erase(0, contentLength);

      // Counted before the handler runs, so that a test can see a request
      // arrive while its handler holds the answer back.
      Handler handler;
      {
        std::lock_guard lock(mu_);
        handler = handler_;
        ++count_;
        if (recording_) requests_.push_back(req);
        cv_.notify_all();
      }
      const Reply reply = handler ? handler(req) : Reply{};
      if (reply.drop != Reply::Drop::kNone) {
        conn.Write(DroppedAnswer(reply.drop));
        return reply.drop;
      }
      if (reply.hang) {
        WaitForClose(conn);
        return Reply::Drop::kNone;
      }
      std::string out =
          "HTTP/1.1 " + std::to_string(reply.status) +
          " Status\r\nContent-Length: " +
          std::to_string(reply.declaredLength.value_or(reply.body.size())) +
          "\r\n\r\n" + reply.body;
      if (reply.dribble > std::chrono::milliseconds::zero()) {
        for (const char c : out) {
          if (stopping_ || !conn.Write(std::string_view(&c, 1))) {
            return Reply::Drop::kNone;
          }
          std::this_thread::sleep_for(reply.dribble);
        }
      } else if (!conn.Write(out)) {
        return Reply::Drop::kNone;
      }
      if (reply.declaredLength && *reply.declaredLength > reply.body.size()) {
        WaitForClose(conn);
        return Reply::Drop::kNone;
      }
    }
  }

  // Reads until the client closes the connection (or Stop shuts it down).
  void WaitForClose(Stream& conn) {
    char buf[4096];
    while (conn.Read(buf, sizeof buf) > 0) {
    }
    if (stopping_) return;
    std::lock_guard lock(mu_);
    ++clientCloses_;
    cv_.notify_all();
  }

  static bool ParseHead(std::string_view head, Request& req,
                        std::size_t& contentLength) {
    std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s1 == s2) return false;
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    req.version = line.substr(s2 + 1);
    while (eol != std::string_view::npos) {
      const std::size_t start = eol + 2;
      eol = head.find("\r\n", start);
      const std::string_view field = head.substr(start, eol - start);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(field.substr(0, colon), value);
    }
    if (auto cl = req.Header("Content-Length")) {
      contentLength = std::strtoull(cl->c_str(), nullptr, 10);
    }
    return true;
  }

  std::shared_ptr<Transport> tls_;
  loopback::Socket listenFd_ = loopback::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> recording_{true};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<Request> requests_;
  std::size_t count_ = 0;
  std::size_t accepted_ = 0;
  std::size_t clientCloses_ = 0;
  std::set<loopback::Socket> liveFds_;
  std::vector<std::thread> connThreads_;
};

// A loopback port that nothing listens on (0 if none could be found). Free
// of GoogleTest, so that the benchmarks, which share this header, build
// without it.
inline int ClosedPort() {
  IngestServer s;
  if (!s.Start()) return 0;
  const int port = s.port();
  s.Stop();
  return port;
}

}  // namespace sorix::testing

#endif  // SORIX_TESTS_INGEST_SERVER_H_
