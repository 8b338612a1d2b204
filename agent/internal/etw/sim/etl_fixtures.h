// Test data for the .etl reader: small trace logs in memory, written with
// the library's EtlWriter (a log header in the first buffer, EVENT_HEADER
// records and records of other types in fixed-size buffers), the real logs
// of testdata/ and a temporary directory. Header-only; used by the tests of
// this directory and the fuzz target's seed writer, not by the agent.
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
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/internal/etw/sim/etl_reader.h"
#include "agent/internal/etw/sim/etl_writer.h"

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

// A record or log the writer refuses is a fault of the test.
template <typename T>
T OrDie(base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "etl fixture: %s\n", r.error().message().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline EtlEventHeader HeaderOf(const EventSpec& e) {
  EtlEventHeader h;
  h.provider = e.provider;
  h.descriptor = e.descriptor;
  h.headerType = e.headerType;
  h.flags = e.flags;
  h.threadId = e.threadId;
  h.processId = e.processId;
  h.timestamp = e.timestamp;
  h.processorTime = e.processorTime;
  return h;
}

inline std::vector<EtlExtendedItem> ItemsOf(const EventSpec& e) {
  std::vector<EtlExtendedItem> items;
  for (const auto& x : e.extended) items.push_back({x.type, x.data});
  return items;
}

// The bytes of an EVENT_HEADER record (unpadded).
inline std::vector<std::uint8_t> EventRecord(const EventSpec& e) {
  return OrDie(EtlEventRecord(HeaderOf(e), e.userData, ItemsOf(e)));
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

// A whole trace log in memory, written by the library's writer: buffers of
// `bufferSize` bytes (processor numbers 0, 1, 2, ... in turn), the first
// starting with the log header of `log`.
class EtlWriter {
 public:
  explicit EtlWriter(std::uint32_t bufferSize = 1024, LogSpec log = {})
      : pointerSize_(log.pointerSize),
        w_(OrDie(
            etw::EtlWriter::Create(Spec(bufferSize, log), [this](auto buffer) {
              out_.insert(out_.end(), buffer.begin(), buffer.end());
              return base::Result<void>();
            }))) {}
  EtlWriter(const EtlWriter&) = delete;
  EtlWriter& operator=(const EtlWriter&) = delete;

  // Appends a record, starting a new buffer when it does not fit.
  EtlWriter& Add(const std::vector<std::uint8_t>& record) {
    OrDie(w_.AddRecord(record));
    return *this;
  }
  EtlWriter& Event(const EventSpec& e) {
    OrDie(w_.AddEvent(HeaderOf(e), e.userData, ItemsOf(e)));
    return *this;
  }
  EtlWriter& NewBuffer() {
    OrDie(w_.NewBuffer());
    return *this;
  }

  std::vector<std::uint8_t> Take() && {
    OrDie(w_.Finish());
    // A pointer size the writer refuses, for the reader's error: the log is
    // laid out for 8-byte pointers and its field then says otherwise.
    PutLe(out_, etl::kBufferHeaderSize + 32 + 0x2C, pointerSize_, 4);
    return std::move(out_);
  }

 private:
  static EtlLogSpec Spec(std::uint32_t bufferSize, const LogSpec& log) {
    EtlLogSpec s;
    s.bufferSize = bufferSize;
    s.headerType = log.headerType;
    s.pointerSize = log.pointerSize == 4 ? 4 : 8;
    s.processors = 256;
    s.clockType = log.clockType;
    s.perfFreq = log.perfFreq;
    s.cpuSpeedMHz = log.cpuSpeedMHz;
    s.startTime = log.startTime;
    s.startTimestamp = log.startTimestamp;
    return s;
  }

  std::uint32_t pointerSize_;
  // Filled by w_'s output, so declared before it.
  std::vector<std::uint8_t> out_;
  etw::EtlWriter w_;
};

}  // namespace sorix::etw::etl_fixtures

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_ETL_FIXTURES_H_
