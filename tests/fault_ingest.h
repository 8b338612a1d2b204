// A scriptable loopback ingest for fault-injection tests of the built
// binary. A script picks each request's answer from its number (a status, no
// answer at all, or a connection that dies once the request is read); the
// server can go down, so that connections are refused
// and open ones are cut, and come back on the same port. It unpacks every
// batch it reads, so a test can tell which records arrived and how often.
//
// Threading: one acceptor thread and one thread per connection; the script
// runs on the connection's thread under the server's lock, so it must not
// call back into the server. POSIX only, like the end-to-end tests.
#ifndef SORIX_TESTS_FAULT_INGEST_H_
#define SORIX_TESTS_FAULT_INGEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/ingest_server.h"

namespace sorix::testing {

// The bytes of one gzip member that fills all of `gz`; nullopt when it is
// not one.
inline std::optional<std::string> TryGunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  char buf[65536];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

class FaultIngest {
 public:
  // Gets the request's number, counting from 1 over the server's life.
  using Script = std::function<Reply(std::size_t n)>;

  // What the server saw of one request.
  struct Seen {
    std::size_t n = 0;
    int status = 0;         // what the script chose
    bool answered = false;  // the whole answer went out
    std::string authorization;
    std::optional<std::string> ndjson;  // the unpacked body; nullopt: bad
    std::string raw;                    // the body as sent
    // Accepted: the client was told 2xx, so the batch counts as delivered.
    bool accepted() const { return answered && status / 100 == 2; }
  };

  FaultIngest() = default;
  FaultIngest(const FaultIngest&) = delete;
  FaultIngest& operator=(const FaultIngest&) = delete;
  ~FaultIngest() { Stop(); }

  // Listens on 127.0.0.1 at a free port; the server is up.
  bool Start() {
    ::signal(SIGPIPE, SIG_IGN);
    listenFd_ = Listen(0);
    if (listenFd_ < 0) return false;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  void Stop() {
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      if (listenFd_ >= 0) ::close(listenFd_);
      listenFd_ = -1;
      for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
      conns.swap(connThreads_);
    }
    for (auto& t : conns) t.join();
  }

  // Down: the listener is closed and open connections are cut, so a client
  // sees connection refused (or a reset mid-request). Returns once done.
  void SetUp(bool up) {
    std::unique_lock lock(mu_);
    wantUp_ = up;
    applied_.wait(lock, [&] { return isUp_ == up || stopping_; });
  }

  std::string BaseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }

  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  int Listen(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return -1;
    }
    port_ = ntohs(addr.sin_port);
    return fd;
  }

  void AcceptLoop() {
    while (!stopping_) {
      int listener;
      {
        std::lock_guard lock(mu_);
        if (wantUp_ && !isUp_) {
          listenFd_ = Listen(port_);
          isUp_ = listenFd_ >= 0;  // else tried again next round
        } else if (!wantUp_ && isUp_) {
          ::close(listenFd_);
          listenFd_ = -1;
          for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
          isUp_ = false;
        }
        applied_.notify_all();
        listener = listenFd_;
      }
      if (listener < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      liveFds_.insert(fd);
      connThreads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    ServeRequests(fd);
    std::lock_guard lock(mu_);
    liveFds_.erase(fd);
    ::close(fd);
  }

  static std::size_t Recv(int fd, char* buf, std::size_t n) {
    for (;;) {
      const ssize_t r = ::recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
  }

  void ServeRequests(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n = Recv(fd, buf, sizeof buf);
        if (n == 0) return;
        in.append(buf, n);
      }
      Request req;
      const std::string head = in.substr(0, headEnd);
      std::size_t contentLength = 0;
      for (std::size_t eol = head.find("\r\n"); eol != std::string::npos;) {
        const std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        const std::string field = head.substr(start, eol - start);
        const std::size_t colon = field.find(':');
        if (colon == std::string::npos) return;
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(field.substr(0, colon), value);
      }
      if (auto cl = req.Header("Content-Length")) {
        contentLength = std::strtoull(cl->c_str(), nullptr, 10);
      }
      in.erase(0, headEnd + 4);
      while (in.size() < contentLength) {
        const std::size_t n = Recv(fd, buf, sizeof buf);
        if (n == 0) return;
        in.append(buf, n);
      }
      Seen seen;
      seen.raw = in.substr(0, contentLength);
      in.erase(0, contentLength);
      seen.ndjson = TryGunzip(seen.raw);
      seen.authorization = req.Header("Authorization").value_or("");
      Reply reply;
      {
        std::lock_guard lock(mu_);
        seen.n = ++count_;
        if (script_) reply = script_(seen.n);
      }
      seen.status = reply.status;
      if (reply.drop != Reply::Drop::kNone) {
        SendAll(fd, DroppedAnswer(reply.drop));
        if (reply.drop == Reply::Drop::kReset) {
          const linger l{.l_onoff = 1, .l_linger = 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
        return;  // Serve closes the connection
      }
      if (!reply.hang) {
        seen.answered = SendAll(fd, "HTTP/1.1 " + std::to_string(reply.status) +
                                        " Status\r\nContent-Length: " +
                                        std::to_string(reply.body.size()) +
                                        "\r\n\r\n" + reply.body);
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
      }
      if (reply.hang) {
        // Held until the client gives up or the server goes down.
        while (Recv(fd, buf, sizeof buf) > 0) {
        }
        return;
      }
    }
  }

  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable applied_;
  int listenFd_ = -1;  // the acceptor's, once started
  bool wantUp_ = true;
  bool isUp_ = true;
  Script script_;
  std::size_t count_ = 0;
  std::vector<Seen> seen_;
  std::set<int> liveFds_;
  std::vector<std::thread> connThreads_;
};

}  // namespace sorix::testing

#endif  // SORIX_TESTS_FAULT_INGEST_H_
