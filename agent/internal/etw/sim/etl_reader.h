// Reads binary ETW trace logs (.etl files) as Windows writes them, on any
// platform and without any Windows header, so that events recorded on a real
// machine can be replayed through the agent anywhere.
//
// A trace log is a sequence of buffers, each a 72-byte buffer header and then
// records, each 8-byte aligned, with its header type in its third byte and
// its size where that type keeps it.
// The first record of the first buffer is a system header holding the
// TRACE_LOGFILE_HEADER: the recording's clock, start time and pointer size.
// The reader hands out every EVENT_HEADER record (what manifest-based and
// TraceLogging providers write) as an EtlEvent, with its timestamp converted
// to UTC by the log header's clock, and skips the other record types,
// counting them by type. It reads the file a buffer at a time and never reads
// outside a buffer or a record, whatever its bytes say; what it cannot read
// ends reading with an error that names the file and the reason.
//
// The layout facts are those checked on the real logs of testdata/ (see
// testdata/README.md); the one part none of them holds, extended data items,
// follows the documented EVENT_HEADER_EXTENDED_DATA_ITEM (see ReadEvent in
// etl_reader.cpp).
//
// Kept apart from the rest of the ETW stand-in (it uses its own small types,
// not Record or Guid of sorix_etw, and only the constants header
// tdh_types.h) so that the stand-in can depend on it.
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_ETL_READER_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_ETL_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/time.h"
#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/etw/tdh_types.h"

namespace sorix::etw {

// Layout facts of the format that callers and tests use.
namespace etl {
inline constexpr std::size_t kBufferHeaderSize = 72;
inline constexpr std::size_t kEventHeaderSize = 80;
// Windows caps a session's buffers at 16 MiB; this reader takes up to this
// much, and holds one buffer in memory at a time.
inline constexpr std::uint32_t kMaxBufferSize = 64u << 20;
// Records and buffers start on 8-byte boundaries.
constexpr std::size_t Align8(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

// Buffer header (WMI_BUFFER_HEADER) offsets.
inline constexpr std::size_t kBufSize = 0x00;
inline constexpr std::size_t kBufSavedOffset = 0x04;
inline constexpr std::size_t kBufCurrentOffset = 0x08;
// UInt8, or UInt16 with the processor index flag.
inline constexpr std::size_t kBufProcessor = 0x28;
inline constexpr std::size_t kBufOffset = 0x30;
inline constexpr std::size_t kBufFlags = 0x34;

// The system header record (SYSTEM_TRACE_HEADER) that holds the log
// header: Version (UInt16), header type, marker flags, then Size (UInt16)
// and HookId (UInt16), thread and process IDs, the timestamp (Int64), kernel
// and user time. HookId 0 is the EventTrace group's header event.
inline constexpr std::size_t kSystemHeaderSize = 32;
inline constexpr std::size_t kSystemSizeField = 4;
inline constexpr std::size_t kSystemHookId = 6;
inline constexpr std::size_t kSystemTimestamp = 16;

// TRACE_LOGFILE_HEADER offsets, from its start. The fields from LoggerName
// on move with the pointer size: two pointers, then TIME_ZONE_INFORMATION
// (172 bytes), then the Int64 fields at the next multiple of 8.
namespace lfh {
inline constexpr std::size_t kBufferSize = 0x00;
inline constexpr std::size_t kVersion = 0x04;
inline constexpr std::size_t kProviderVersion = 0x08;
inline constexpr std::size_t kProcessors = 0x0C;
inline constexpr std::size_t kEndTime = 0x10;
inline constexpr std::size_t kBuffersWritten = 0x24;
inline constexpr std::size_t kPointerSize = 0x2C;
inline constexpr std::size_t kEventsLost = 0x30;
inline constexpr std::size_t kCpuSpeed = 0x34;
inline constexpr std::size_t kLoggerName = 0x38;
inline constexpr std::size_t kTimeZoneSize = 172;
// BootTime, PerfFreq, StartTime (Int64 each), ReservedFlags (the clock
// type) and BuffersLost (UInt32 each).
inline constexpr std::size_t kTailSize = 3 * 8 + 2 * 4;
constexpr std::size_t BootTime(std::size_t pointerSize) {
  return Align8(kLoggerName + 2 * pointerSize + kTimeZoneSize);
}
}  // namespace lfh

// Bytes at the start of a file that IsEtl needs to see.
inline constexpr std::size_t kSniffSize = 80;

// Buffer header flags (the UInt16 at offset 52 of a buffer).
inline constexpr std::uint16_t kBufferFlagProcessorIndex = 0x20;
inline constexpr std::uint16_t kBufferFlagCompressed = 0x40;

// Record header types (the byte at offset 2 of a record).
namespace header_type {
inline constexpr std::uint8_t kSystem32 = 0x01;
inline constexpr std::uint8_t kSystem64 = 0x02;
inline constexpr std::uint8_t kCompact32 = 0x03;
inline constexpr std::uint8_t kCompact64 = 0x04;
inline constexpr std::uint8_t kFullHeader32 = 0x0A;
inline constexpr std::uint8_t kInstance32 = 0x0B;
inline constexpr std::uint8_t kMessage = 0x0F;
inline constexpr std::uint8_t kPerfInfo32 = 0x10;
inline constexpr std::uint8_t kPerfInfo64 = 0x11;
inline constexpr std::uint8_t kEventHeader32 = 0x12;
inline constexpr std::uint8_t kEventHeader64 = 0x13;
inline constexpr std::uint8_t kFullHeader64 = 0x14;
inline constexpr std::uint8_t kInstance64 = 0x15;
}  // namespace header_type

// TRACE_LOGFILE_HEADER clock types (its ReservedFlags).
namespace clock_type {
inline constexpr std::uint32_t kQpc = 1;         // QueryPerformanceCounter
inline constexpr std::uint32_t kSystemTime = 2;  // timestamps are FILETIMEs
inline constexpr std::uint32_t kCpuCycle = 3;    // the CPU's cycle counter
}  // namespace clock_type
}  // namespace etl

// A GUID as Windows lays it out: three little-endian numbers, then 8 bytes.
struct EtlGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const EtlGuid&, const EtlGuid&) = default;
};

// "{22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}", upper case, as Windows shows it.
std::string GuidText(const EtlGuid& g);

// EVENT_DESCRIPTOR.
struct EtlDescriptor {
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint8_t channel = 0;
  std::uint8_t level = 0;
  std::uint8_t opcode = 0;
  std::uint16_t task = 0;
  std::uint64_t keyword = 0;

  friend bool operator==(const EtlDescriptor&, const EtlDescriptor&) = default;
};

// One extended data item (EVENT_HEADER_EXTENDED_DATA_ITEM): its type
// (EVENT_HEADER_EXT_TYPE_*) and its bytes.
struct EtlExtendedItem {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> data;
};

// One EVENT_HEADER event. The views point into the reader's current buffer:
// they are valid until the reader's next Next() call or its end.
struct EtlEvent {
  EtlGuid provider;
  EtlDescriptor descriptor;
  std::uint16_t flags = 0;  // header_flag bits
  std::uint16_t eventProperty = 0;
  std::uint32_t threadId = 0;
  std::uint32_t processId = 0;  // the process that logged the event
  std::int64_t timestamp = 0;   // as recorded, in the log's clock
  // The timestamp as a FILETIME (100 ns since 1601-01-01, UTC), converted
  // by the log header's clock; kept within 0 to 2^63 - 1.
  std::uint64_t filetime = 0;
  // KernelTime (low half) and UserTime (high half), or with
  // header_flag::kNoCpuTime a processor time, as recorded.
  std::uint64_t processorTime = 0;
  EtlGuid activityId;
  // From the buffer header: the processor whose buffer held the event.
  std::uint16_t processor = 0;
  // 4 or 8: the pointer size of the process that logged the event, from its
  // header flags or else its header type; what the property formatter needs.
  int pointerSize = 8;
  std::span<const EtlExtendedItem> extendedData;
  std::span<const std::uint8_t> userData;

  // The time as base::Time (UTC).
  base::Time time() const { return base::FromFiletime(filetime); }
};

// What the log header (TRACE_LOGFILE_HEADER) says about the recording.
struct EtlLogHeader {
  std::uint32_t bufferSize = 0;
  std::uint32_t version = 0;  // of Windows: major, minor, ... from the low byte
  std::uint32_t providerVersion = 0;  // the build number of Windows
  std::uint32_t processors = 0;
  std::uint32_t pointerSize = 0;  // 4 or 8: of the machine that recorded it
  std::uint32_t clockType = 0;    // an etl::clock_type value
  std::int64_t perfFreq = 0;      // ticks per second of the QPC clock
  std::uint32_t cpuSpeedMHz = 0;  // the CPU cycle clock's rate
  std::int64_t bootTime = 0;      // FILETIMEs
  std::int64_t startTime = 0;
  std::int64_t endTime = 0;
  // The log header record's own timestamp, in the log's clock: the moment
  // that startTime names, from which event timestamps are counted.
  std::int64_t startTimestamp = 0;
  std::uint32_t buffersWritten = 0;
  std::uint32_t eventsLost = 0;
  std::uint32_t buffersLost = 0;
};

// What a reader has met so far.
struct EtlCounts {
  std::uint64_t buffers = 0;  // buffers met, the one of an error included
  std::uint64_t events = 0;   // EVENT_HEADER events handed out
  // Records of other header types, skipped, by header type. The log
  // header's own record (a system header) is among them.
  std::map<std::uint8_t, std::uint64_t> skipped;
};

// Whether `head`, the first etl::kSniffSize bytes of a file (or more),
// start like a trace log: a buffer header and the system header record that
// holds the log header. A shorter head is not a trace log. Cheap; tells a
// trace log from a JSON-lines trace, whose first bytes are text.
bool IsEtl(std::span<const std::uint8_t> head);

// Reads the events of one trace log in file order. Move-only; not safe for
// concurrent use. Errors are "etl NAME: reason", where NAME is the file's
// path; an error of the file itself is the OS's ("read PATH: reason").
class EtlReader {
 public:
  // Opens the file at `path` and reads its first buffer and log header.
  static base::Result<EtlReader> Open(const std::string& path);
  // The same over `source`; `name` stands for it in error texts.
  static base::Result<EtlReader> Open(std::unique_ptr<ByteSource> source,
                                      std::string name);

  EtlReader(EtlReader&&) noexcept;
  EtlReader& operator=(EtlReader&&) noexcept;
  ~EtlReader();

  const EtlLogHeader& header() const { return header_; }
  const EtlCounts& counts() const { return counts_; }

  // The next event, or nullptr once the log has ended. The event is valid
  // until the next call or the reader's end. After an error, every later
  // call gives the same error.
  base::Result<const EtlEvent*> Next();

 private:
  EtlReader(std::unique_ptr<ByteSource> source, std::string name);

  base::Error Problem(const std::string& reason) const;
  base::Error BufferProblem(const std::string& reason) const;
  base::Error RecordProblem(std::size_t at, const std::string& reason) const;
  // Reads n bytes: first those of head_, then the source's.
  base::Result<std::size_t> ReadBytes(std::uint8_t* out, std::size_t n);
  // Reads the next buffer into buf_; false at the end of the file.
  base::Result<bool> LoadBuffer();
  // Reads the record at pos_ and moves past it; true when it is an event,
  // now in event_.
  base::Result<bool> NextRecord();
  base::Result<void> ReadLogHeader();
  base::Result<void> ReadEvent(std::size_t at, std::size_t size,
                               std::uint8_t type);
  std::uint64_t FiletimeAt(std::int64_t timestamp) const;

  std::unique_ptr<ByteSource> source_;
  std::string name_;
  // The first bytes of the file, read to tell what it is, not yet used.
  std::vector<std::uint8_t> head_;
  EtlLogHeader header_;
  EtlCounts counts_;
  // The current buffer, in a block of exactly its size.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t bufSize_ = 0;
  std::uint64_t bufOffset_ = 0;  // in the file; its number is counts_.buffers
  std::size_t dataEnd_ = 0;      // end of the buffer's records
  std::size_t pos_ = 0;          // next record
  std::uint16_t processor_ = 0;
  std::uint64_t fileOffset_ = 0;  // bytes of the file read so far
  std::int64_t ticksPerSecond_ = 0;
  EtlEvent event_;
  std::vector<EtlExtendedItem> extended_;
  std::optional<base::Error> error_;
  bool ended_ = false;
};

// Reads every event of the trace log at `path`, handing each to `onEvent`
// in file order, and gives what was counted. Stops at the first error.
base::Result<EtlCounts> ReadEtlFile(
    const std::string& path,
    const std::function<void(const EtlEvent&)>& onEvent);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_ETL_READER_H_
