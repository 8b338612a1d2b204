// The floor of a stream sink that flushes every record: the lines of an
// NDJSON file written to standard output with one write request each, as
// the agent's stream sinks hand them to the OS.
//
//   write_lines FILE > DESTINATION
//
// The file is read in large blocks, so the cost is the writes and little
// else, in a few MiB of memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool WriteAll(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_lines FILE > DESTINATION\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // Grows only for a line longer than a block.
  std::vector<char> buf(4 << 20);
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("write_lines: read");
      return 1;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    const char* p = buf.data();
    const char* const end = p + have;
    while (const void* nl = std::memchr(p, '\n', end - p)) {
      const char* next = static_cast<const char*>(nl) + 1;
      if (!WriteAll(p, static_cast<std::size_t>(next - p))) {
        std::perror("write_lines: write");
        return 1;
      }
      p = next;
    }
    have = static_cast<std::size_t>(end - p);
    std::memmove(buf.data(), p, have);
  }
  // A last line without its line feed goes out as it is.
  if (have > 0 && !WriteAll(buf.data(), have)) {
    std::perror("write_lines: write");
    return 1;
  }
  return 0;
}
