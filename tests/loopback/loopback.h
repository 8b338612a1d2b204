// TCP sockets on 127.0.0.1 for the tests' loopback servers: BSD sockets on
// POSIX (loopback_posix.cpp), Winsock on Windows (loopback_windows.cpp).
// Only what a small blocking server needs; every call is safe from any
// thread on distinct sockets.
#ifndef SORIX_TESTS_LOOPBACK_LOOPBACK_H_
#define SORIX_TESTS_LOOPBACK_LOOPBACK_H_

#include <cstddef>
#include <cstdint>

namespace sorix::testing::loopback {

// A file descriptor or a Winsock SOCKET.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening socket on 127.0.0.1 at a free port, which goes to `port`; or
// kNoSocket. A peer that hangs up never ends the process (no SIGPIPE).
Socket Listen(int& port);

// Waits at most `timeoutMs` for a connection on `listener`; kNoSocket when
// none came.
Socket Accept(Socket listener, int timeoutMs);

// Bytes read (> 0), or 0 at the end of the stream or on an error.
std::size_t Recv(Socket s, char* buf, std::size_t n);

// Sends all of `data`; false on an error.
bool SendAll(Socket s, const char* data, std::size_t n);

// Ends both directions, so that a thread blocked in Recv returns.
void Shutdown(Socket s);

void Close(Socket s);

// Makes the coming Close reset the connection (a TCP RST) instead of ending
// it in order.
void ResetOnClose(Socket s);

}  // namespace sorix::testing::loopback

#endif  // SORIX_TESTS_LOOPBACK_LOOPBACK_H_
