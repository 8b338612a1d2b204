// Where the .etl reader gets its bytes: a file, read a block at a time, or
// bytes already in memory (tests, the fuzz target, or a caller that has read
// the first bytes of a stream to tell what it holds).
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_BYTE_SOURCE_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "agent/internal/base/error.h"

namespace sorix::etw {

// A stream of bytes read front to back. Not safe for concurrent use.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Fills `out` with the next bytes and gives how many it put there: fewer
  // than out.size() only when the source has ended (0 once it has). The
  // error is the operating system's ("read PATH: reason").
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> out) = 0;
};

// The bytes of `bytes`, which must stay alive and unchanged while the source
// is in use.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Opens the file at `path` (UTF-8) for reading. The file is read as asked,
// never whole; it is closed when the source dies. The error is "open PATH:
// reason". byte_source_posix.cpp and byte_source_windows.cpp implement it.
base::Result<std::unique_ptr<ByteSource>> OpenFileSource(
    const std::string& path);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_BYTE_SOURCE_H_
