#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/loopback/loopback.h"

namespace sorix::testing::loopback {

Socket Listen(int& port) {
  // TLS libraries write with plain write(); a client that hangs up must not
  // end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  // Zeroing leaves sin_port at 0, which asks the kernel for a free port; getsockname below learns
  // which one it picked.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

Socket Accept(Socket listener, int timeoutMs) {
  pollfd p{static_cast<int>(listener), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return kNoSocket;
  const int fd =
      ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

std::size_t Recv(Socket s, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(static_cast<int>(s), buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // End of stream and errors both give 0, so callers cannot tell them apart.
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
}

bool SendAll(Socket s, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(static_cast<int>(s), data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // A send may be partial: if 4 of 10 bytes go out, the next pass sends the remaining 6.
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void Shutdown(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void Close(Socket s) { ::close(static_cast<int>(s)); }

// Zero linger makes the later Close drop unsent data and send RST instead of FIN.
void ResetOnClose(Socket s) {
  const linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace sorix::testing::loopback
