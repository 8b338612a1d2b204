// nginx as the front door operators put before a collector: Debian's nginx,
// started by the test on a free loopback port with a configuration written
// into a temporary directory of its own (pid file, logs and every temporary
// path inside it, nothing under /etc or /var), in the foreground as one
// process of the current user, proxying everything to a loopback ingest.
// Its access log says what it answered each post, whether or not the post
// reached the ingest.
#ifndef SORIX_TESTS_NGINX_H_
#define SORIX_TESTS_NGINX_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/child.h"
#include "tests/ingest_server.h"

namespace sorix::e2e {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// One line of the access log.
struct NginxAccess {
  int status = 0;               // what nginx answered the client
  long requestLength = 0;       // bytes of the request: line, head and body
  std::string upstreamStatus;   // the ingest's answer, "-" when not asked
  long connection = 0;          // nginx's serial number of the connection
  long connectionRequests = 0;  // its requests so far, this one included
};

struct NginxOptions {
  int upstreamPort = 0;  // the ingest on 127.0.0.1
  // client_max_body_size and keepalive_timeout; empty: nginx's defaults
  // (1m and 75s).
  std::string maxBodySize = "";
  std::string keepaliveTimeout = "";
};

class NginxFrontDoor {
 public:
  NginxFrontDoor() = default;
  NginxFrontDoor(const NginxFrontDoor&) = delete;
  NginxFrontDoor& operator=(const NginxFrontDoor&) = delete;
  ~NginxFrontDoor() = default;  // the child's destructor ends nginx

  // Starts nginx and waits until it accepts connections. Empty on success,
  // else what went wrong.
  std::string Start(const NginxOptions& opts) {
    if (::access(kNginx, X_OK) != 0) {
      return std::string(kNginx) +
             " not found: the front-door tests need Debian's nginx package "
             "(scripts/deps.sh installs it)";
    }
    // A port found free may be taken before nginx binds it: another one is
    // tried then.
    std::string why;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testing::ClosedPort();
      if (port_ == 0) return "no free loopback port";
      why = TryStart(opts);
      if (why.empty()) return "";
      if (why.find("Address already in use") == std::string::npos) break;
    }
    return why;
  }

  std::string BaseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }

  // The access log's lines so far; nginx writes each one when it has
  // answered the request.
  std::vector<NginxAccess> Accesses() const {
    std::vector<NginxAccess> out;
    std::istringstream in(readFile(dir_.path("access.log")).value_or(""));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      NginxAccess a;
      if (fields >> a.status >> a.requestLength >> a.upstreamStatus >>
          a.connection >> a.connectionRequests) {
        out.push_back(a);
      }
    }
    return out;
  }
  std::string AccessLog() const {
    return readFile(dir_.path("access.log")).value_or("");
  }
  std::string ErrorLog() const {
    return readFile(dir_.path("error.log")).value_or("");
  }

 private:
  std::string Config(const NginxOptions& opts) const {
    const std::string d = dir_.path("");
    std::string c;
    c += "daemon off;\n";
    c += "master_process off;\n";
    c += "worker_processes 1;\n";
    c += "pid " + d + "nginx.pid;\n";
    c += "error_log " + d + "error.log info;\n";
    c += "events { worker_connections 256; }\n";
    c += "http {\n";
    c += "  log_format front '$status $request_length $upstream_status "
         "$connection $connection_requests';\n";
    c += "  access_log " + d + "access.log front;\n";
    for (const char* temp :
         {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      c += "  " + std::string(temp) + "_temp_path " + d + temp + ";\n";
    }
    if (!opts.maxBodySize.empty()) {
      c += "  client_max_body_size " + opts.maxBodySize + ";\n";
    }
    if (!opts.keepaliveTimeout.empty()) {
      c += "  keepalive_timeout " + opts.keepaliveTimeout + ";\n";
    }
    c += "  server {\n";
    c += "    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
    c += "    location / {\n";
    c += "      proxy_pass http://127.0.0.1:" +
         std::to_string(opts.upstreamPort) + ";\n";
    c += "    }\n";
    c += "  }\n";
    c += "}\n";
    return c;
  }

  std::string TryStart(const NginxOptions& opts) {
    nginx_.reset();
    const std::string conf = dir_.write("nginx.conf", Config(opts));
    // -e: the error log from the start, before the configuration is read
    // (else nginx first opens the one its package names under /var/log).
    nginx_ = std::make_unique<child>(childOptions{
        .args = {"-p", dir_.path(""), "-c", conf, "-e", dir_.path("error.log")},
        .env = {"PATH=/usr/sbin:/usr/bin:/bin"},
        .argv0 = "nginx",
        .program = kNginx});
    const bool ready =
        eventually([&] { return !nginx_->alive() || Accepts(); });
    if (ready && nginx_->alive()) return "";
    std::string why = "nginx did not start (" +
                      (nginx_->alive() ? std::string("not listening")
                                       : describe(nginx_->wait())) +
                      "):\n" + ErrorLog() + nginx_->err();
    nginx_.reset();
    return why;
  }

  // Whether a connection to nginx's port is accepted.
  bool Accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok =
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  tempDir dir_;
  int port_ = 0;
  std::unique_ptr<child> nginx_;
};

}  // namespace sorix::e2e

#endif  // SORIX_TESTS_NGINX_H_
