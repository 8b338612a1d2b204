// Test data for the .etl reader: a writer of small trace logs in the layout
// the reader reads (a log header in the first buffer, EVENT_HEADER records
// and records of other types in fixed-size buffers, unused space filled
// with 0xFF as Windows fills it), the real logs of testdata/ and a temporary
// directory. Header-only; used by the tests of this directory and the fuzz
// target's seed writer, not by the agent.
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_ETL_FIXTURES_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_ETL_FIXTURES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/internal/etw/sim/etl_reader.h"

namespace sorix::etw::etl_fixtures {

// The real logs beside this file, found from its own path so that the test
// binary may run from any directory (ctest's, or Wine's for the Windows
// build).
inline std::string TestData(std::string_view name) {
  return (std::filesystem::path(__FILE__).parent_path() / "testdata" / name)
      .string();
}

inline std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("sorix-etl-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name,
                    const std::vector<std::uint8_t>& bytes) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  std::string Path(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

inline void PutLe(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v,
                  int n) {
  for (int i = 0; i < n; ++i) {
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

inline void PutGuid(std::vector<std::uint8_t>& b, std::size_t at,
                    const EtlGuid& g) {
  PutLe(b, at, g.data1, 4);
  PutLe(b, at + 4, g.data2, 2);
  PutLe(b, at + 6, g.data3, 2);
  std::memcpy(b.data() + at + 8, g.data4.data(), 8);
}

// What goes into the log header.
struct LogSpec {
  std::uint8_t headerType = etl::header_type::kSystem64;
  std::uint32_t pointerSize = 8;
  std::uint32_t clockType = etl::clock_type::kQpc;
  std::int64_t perfFreq = 10'000'000;
  std::uint32_t cpuSpeedMHz = 3000;
  // 2024-03-01T12:00:00Z
  std::int64_t startTime = 133537680000000000;
  std::int64_t startTimestamp = 5'000'000'000;
};

struct ExtendedItem {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> data;
};

struct EventSpec {
  EtlGuid provider{0x22FB2CD6,
                   0x0E7B,
                   0x422B,
                   {0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16}};
  EtlDescriptor descriptor{1, 0, 0x10, 4, 1, 1, 0x8000000000000010};
  std::uint8_t headerType = etl::header_type::kEventHeader64;
  std::uint16_t flags = 0;  // kExtendedInfo is added when there are items
  std::uint32_t threadId = 7;
  std::uint32_t processId = 4242;
  std::int64_t timestamp = 5'000'000'000;
  std::uint64_t processorTime = 0;
  std::vector<ExtendedItem> extended;
  std::vector<std::uint8_t> userData;
};

// The bytes of an EVENT_HEADER record (unpadded).
inline std::vector<std::uint8_t> EventRecord(const EventSpec& e) {
  std::vector<std::uint8_t> r(etl::kEventHeaderSize);
  for (const auto& x : e.extended) {
    r.resize((r.size() + 7) / 8 * 8 + 8 + x.data.size());
  }
  if (!e.extended.empty()) r.resize((r.size() + 7) / 8 * 8);
  const std::size_t dataAt = r.size();
  r.resize(r.size() + e.userData.size());
  PutLe(r, 0, r.size(), 2);
  r[2] = e.headerType;
  r[3] = 0xC0;
  PutLe(r, 4, e.flags | (e.extended.empty() ? 0 : header_flag::kExtendedInfo),
        2);
  PutLe(r, 8, e.threadId, 4);
  PutLe(r, 12, e.processId, 4);
  PutLe(r, 16, static_cast<std::uint64_t>(e.timestamp), 8);
  PutGuid(r, 24, e.provider);
  PutLe(r, 40, e.descriptor.id, 2);
  r[42] = e.descriptor.version;
  r[43] = e.descriptor.channel;
  r[44] = e.descriptor.level;
  r[45] = e.descriptor.opcode;
  PutLe(r, 46, e.descriptor.task, 2);
  PutLe(r, 48, e.descriptor.keyword, 8);
  PutLe(r, 56, e.processorTime, 8);
  std::size_t q = etl::kEventHeaderSize;
  for (std::size_t i = 0; i < e.extended.size(); ++i) {
    const auto& x = e.extended[i];
    PutLe(r, q + 2, x.type, 2);
    PutLe(r, q + 4, i + 1 < e.extended.size() ? 1 : 0, 2);
    PutLe(r, q + 6, x.data.size(), 2);
    std::memcpy(r.data() + q + 8, x.data.data(), x.data.size());
    q = (q + 8 + x.data.size() + 7) / 8 * 8;
  }
  if (!e.userData.empty()) {
    std::memcpy(r.data() + dataAt, e.userData.data(), e.userData.size());
  }
  return r;
}

// A record of another type: the marker, the size where the type keeps it,
// zeros for the rest.
inline std::vector<std::uint8_t> OtherRecord(std::uint8_t type,
                                             std::size_t size) {
  std::vector<std::uint8_t> r(size);
  const bool sizeAt4 = type <= etl::header_type::kCompact64 ||
                       type == etl::header_type::kPerfInfo32 ||
                       type == etl::header_type::kPerfInfo64;
  PutLe(r, sizeAt4 ? 4 : 0, size, 2);
  r[2] = type;
  r[3] = 0xC0;
  return r;
}

// Writes a trace log of buffers of `bufferSize` bytes, the first starting
// with the log header of `log`.
class EtlWriter {
 public:
  explicit EtlWriter(std::uint32_t bufferSize = 1024, LogSpec log = {})
      : bufferSize_(bufferSize) {
    NewBuffer();
    Add(LogHeaderRecord(log));
  }

  // Appends a record, starting a new buffer when it does not fit. A record
  // that no buffer can hold is a fault of the test.
  EtlWriter& Add(const std::vector<std::uint8_t>& record) {
    if (etl::kBufferHeaderSize + record.size() > bufferSize_) {
      std::fprintf(stderr, "EtlWriter: a %zu-byte record in %u-byte buffers\n",
                   record.size(), bufferSize_);
      std::abort();
    }
    if (offset_ + record.size() > bufferSize_) NewBuffer();
    auto& b = buffers_.back();
    std::memcpy(b.data() + offset_, record.data(), record.size());
    offset_ = (offset_ + record.size() + 7) / 8 * 8;
    if (offset_ > bufferSize_) offset_ = bufferSize_;
    PutOffsets();
    return *this;
  }
  EtlWriter& Event(const EventSpec& e) { return Add(EventRecord(e)); }

  EtlWriter& NewBuffer() {
    buffers_.emplace_back(bufferSize_, 0xFF);
    auto& b = buffers_.back();
    std::memset(b.data(), 0, etl::kBufferHeaderSize);
    PutLe(b, 0x00, bufferSize_, 4);
    b[0x28] = static_cast<std::uint8_t>(buffers_.size() - 1);  // processor
    b[0x29] = 8;
    offset_ = etl::kBufferHeaderSize;
    PutOffsets();
    return *this;
  }

  std::vector<std::uint8_t> Take() && {
    std::vector<std::uint8_t> out;
    for (const auto& b : buffers_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  static std::vector<std::uint8_t> LogHeaderRecord(const LogSpec& log) {
    const std::size_t ptr = log.pointerSize == 4 ? 4 : 8;
    const std::size_t boot = (0x38 + 2 * ptr + 172 + 7) / 8 * 8;
    std::vector<std::uint8_t> r(32 + boot + 32);
    PutLe(r, 0, 2, 2);  // version
    r[2] = log.headerType;
    r[3] = 0xC0;
    PutLe(r, 4, r.size(), 2);
    PutLe(r, 16, static_cast<std::uint64_t>(log.startTimestamp), 8);
    const std::size_t h = 32;
    PutLe(r, h + 0x00, 1024, 4);
    PutLe(r, h + 0x04, 0x0501000A, 4);
    PutLe(r, h + 0x08, 22621, 4);
    PutLe(r, h + 0x0C, 4, 4);
    PutLe(r, h + 0x10, static_cast<std::uint64_t>(log.startTime) + 600'000'000,
          8);
    PutLe(r, h + 0x24, 1, 4);
    PutLe(r, h + 0x2C, log.pointerSize, 4);
    PutLe(r, h + 0x34, log.cpuSpeedMHz, 4);
    PutLe(r, h + boot, static_cast<std::uint64_t>(log.startTime) - 1, 8);
    PutLe(r, h + boot + 8, static_cast<std::uint64_t>(log.perfFreq), 8);
    PutLe(r, h + boot + 16, static_cast<std::uint64_t>(log.startTime), 8);
    PutLe(r, h + boot + 24, log.clockType, 4);
    return r;
  }

 private:
  void PutOffsets() {
    auto& b = buffers_.back();
    PutLe(b, 0x04, offset_, 4);
    PutLe(b, 0x08, offset_, 4);
    PutLe(b, 0x30, offset_, 4);
  }

  std::uint32_t bufferSize_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::size_t offset_ = 0;
};

}  // namespace sorix::etw::etl_fixtures

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_ETL_FIXTURES_H_
