// Writes binary ETW trace logs (.etl) in the layout EtlReader reads: fixed-
// size buffers of 72-byte buffer headers and 8-byte aligned records, the
// first buffer opening with the system header record that holds the
// TRACE_LOGFILE_HEADER, events as EVENT_HEADER records, unused space filled
// with 0xFF as Windows fills it. For test logs and for the benchmarks'
// generated traces; the agent never writes one.
//
// The writer streams: it holds one buffer and hands each to its output once
// full, so a log of any length takes one buffer of memory.
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_ETL_WRITER_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_ETL_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/sim/etl_reader.h"

namespace sorix::etw {

// What goes into the log header and the buffers.
struct EtlLogSpec {
  std::uint32_t bufferSize = 64 * 1024;  // a multiple of 8
  std::uint8_t headerType = etl::header_type::kSystem64;
  std::uint32_t pointerSize = 8;
  // 1 to 256: buffers are given processor numbers 0, 1, ... in turn.
  std::uint32_t processors = 1;
  std::uint32_t clockType = etl::clock_type::kQpc;
  std::int64_t perfFreq = 10'000'000;
  std::uint32_t cpuSpeedMHz = 3000;
  // The FILETIME of the moment whose clock reading is startTimestamp: an
  // event's time is counted from there.
  std::int64_t startTime = 0;
  std::int64_t startTimestamp = 0;
  std::uint32_t version =
      0x0501000A;  // of Windows: 10.0, major in the low byte
  std::uint32_t providerVersion = 19045;  // the build number
};

// The EVENT_HEADER fields of one event.
struct EtlEventHeader {
  EtlGuid provider;
  EtlDescriptor descriptor;
  std::uint8_t headerType = etl::header_type::kEventHeader64;
  // header_flag bits; kExtendedInfo is added when there are items.
  std::uint16_t flags = 0;
  std::uint32_t threadId = 0;
  std::uint32_t processId = 0;
  std::int64_t timestamp = 0;  // in the log's clock
  std::uint64_t processorTime = 0;
  EtlGuid activityId;
  std::uint16_t eventProperty = 0;  // EVENT_HEADER_PROPERTY_* bits
};

namespace etl {
// The largest record: its size is a UInt16.
inline constexpr std::size_t kMaxRecordSize = 0xFFFF;
}  // namespace etl

// The bytes of an EVENT_HEADER record, unpadded: the header, the extended
// data items (each 8-byte aligned) and the user data. Fails when the record
// would be larger than etl::kMaxRecordSize or an item's data larger than
// 65,535 bytes.
base::Result<std::vector<std::uint8_t>> EtlEventRecord(
    const EtlEventHeader& h, std::span<const std::uint8_t> userData,
    std::span<const EtlExtendedItem> extended = {});

// The system header record that holds the log header of `spec`.
std::vector<std::uint8_t> EtlLogHeaderRecord(const EtlLogSpec& spec);

// Not safe for concurrent use. Errors are "etl writer: reason", or the
// output's own; after an error every later call gives it again.
class EtlWriter {
 public:
  // Takes every finished buffer, in order. The bytes are valid during the
  // call only.
  using Output =
      std::function<base::Result<void>(std::span<const std::uint8_t>)>;

  // Starts the first buffer with the log header. Fails for a buffer size
  // that is not a multiple of 8, too small for the log header or over
  // etl::kMaxBufferSize, a pointer size other than 4 or 8, or a processor
  // count outside 1 to 256.
  static base::Result<EtlWriter> Create(const EtlLogSpec& spec, Output out);

  // Appends an event; a record that does not fit in what is left of the
  // buffer starts the next one. Fails for a record that no buffer can hold.
  base::Result<void> AddEvent(const EtlEventHeader& h,
                              std::span<const std::uint8_t> userData,
                              std::span<const EtlExtendedItem> extended = {});
  // Appends a record made elsewhere (of any header type), as AddEvent does.
  base::Result<void> AddRecord(std::span<const std::uint8_t> record);
  // Hands the current buffer over, even if it has room, and starts another.
  base::Result<void> NewBuffer();
  // Hands the last buffer over. Nothing may be added afterwards.
  base::Result<void> Finish();

  std::uint64_t buffers() const { return buffers_; }  // started so far
  std::uint64_t events() const { return events_; }

 private:
  EtlWriter(const EtlLogSpec& spec, Output out);

  // Room for a record of `size` bytes at offset_, in this buffer or the
  // next; fails when no buffer holds it.
  base::Result<void> Reserve(std::size_t size);
  void StartBuffer();
  void Advance(std::size_t size);
  base::Result<void> Fail(base::Error e);

  EtlLogSpec spec_;
  Output out_;
  std::vector<std::uint8_t> buf_;
  std::size_t offset_ = 0;  // where the next record goes
  std::uint64_t buffers_ = 0;
  std::uint64_t events_ = 0;
  bool finished_ = false;
  std::optional<base::Error> error_;
};

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_ETL_WRITER_H_
