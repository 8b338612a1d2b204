/*
 * Implements the same loopback socket calls over Winsock. Listen starts Winsock before it creates
 * a socket, so it has to run before the other calls unless something else has started the library.
 * Handles travel as the shared Socket type and are cast back to SOCKET at each call, and failures
 * are reduced to kNoSocket, 0 or false.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "tests/loopback/loopback.h"

namespace sorix::testing::loopback {
namespace {

SOCKET AsSocket(Socket s) { return static_cast<SOCKET>(s); }

void StartWinsock() {
  // Several threads may call Listen at once; call_once makes the late ones wait until the startup
  // has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

Socket Listen(int& port) {
  StartWinsock();
  // Not inheritable, so a child process cannot keep a port open.
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  // Ports are stored high byte first: bytes 0x1F 0x90 become 0x1F90, which is 8080. A failed
  // Listen leaves `port` untouched.
  port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

Socket Accept(Socket listener, int timeoutMs) {
  WSAPOLLFD p{AsSocket(listener), POLLRDNORM, 0};
  // A timeout gives 0 and an error a negative value; both end as kNoSocket.
  if (::WSAPoll(&p, 1, timeoutMs) <= 0) return kNoSocket;
  const SOCKET s = ::accept(AsSocket(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

std::size_t Recv(Socket s, char* buf, std::size_t n) {
  const int want = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  const int r = ::recv(AsSocket(s), buf, want, 0);
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

bool SendAll(Socket s, const char* data, std::size_t n) {
  while (n > 0) {
    // Winsock lengths are int, so a larger buffer goes out in pieces of at most INT_MAX bytes.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    const int r = ::send(AsSocket(s), data, chunk, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void Shutdown(Socket s) {
  ::shutdown(AsSocket(s), SD_BOTH);
  // Unlike on POSIX, shutdown does not wake a recv that is already waiting;
  // cancelling the socket's pending I/O does.
  ::CancelIoEx(reinterpret_cast<HANDLE>(AsSocket(s)), nullptr);
}

void Close(Socket s) { ::closesocket(AsSocket(s)); }

void ResetOnClose(Socket s) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(AsSocket(s), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&l), sizeof l);
}

}  // namespace sorix::testing::loopback
