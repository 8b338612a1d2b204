#include "agent/internal/etw/sim/etl_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace sorix::etw {
namespace {

void Put(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutGuid(std::uint8_t* p, const EtlGuid& g) {
  Put(p, g.data1, 4);
  Put(p + 4, g.data2, 2);
  Put(p + 6, g.data3, 2);
  std::memcpy(p + 8, g.data4.data(), 8);
}

std::string N(std::uint64_t v) { return std::to_string(v); }

constexpr std::size_t kItemHeader = 8;
constexpr std::size_t kMaxItemData = 0xFFFF;

// The size of an event's record, or 0 when an item cannot be written.
std::size_t EventSize(std::span<const std::uint8_t> userData,
                      std::span<const EtlExtendedItem> extended) {
  std::size_t size = etl::kEventHeaderSize;
  for (const auto& x : extended) {
    if (x.data.size() > kMaxItemData) return 0;
    size = etl::Align8(size) + kItemHeader + x.data.size();
  }
  if (!extended.empty()) size = etl::Align8(size);
  return size + userData.size();
}

// Writes the record EventSize measured at `r`.
void WriteEvent(std::uint8_t* r, std::size_t size, const EtlEventHeader& h,
                std::span<const std::uint8_t> userData,
                std::span<const EtlExtendedItem> extended) {
  std::memset(r, 0, etl::kEventHeaderSize);
  Put(r, size, 2);
  r[2] = h.headerType;
  r[3] = 0xC0;
  Put(r + 4, h.flags | (extended.empty() ? 0 : header_flag::kExtendedInfo), 2);
  Put(r + 6, h.eventProperty, 2);
  Put(r + 8, h.threadId, 4);
  Put(r + 12, h.processId, 4);
  Put(r + 16, static_cast<std::uint64_t>(h.timestamp), 8);
  PutGuid(r + 24, h.provider);
  Put(r + 40, h.descriptor.id, 2);
  r[42] = h.descriptor.version;
  r[43] = h.descriptor.channel;
  r[44] = h.descriptor.level;
  r[45] = h.descriptor.opcode;
  Put(r + 46, h.descriptor.task, 2);
  Put(r + 48, h.descriptor.keyword, 8);
  Put(r + 56, h.processorTime, 8);
  PutGuid(r + 64, h.activityId);
  // EVENT_HEADER_EXTENDED_DATA_ITEM without its pointer: Reserved1, ExtType,
  // Linkage (bit 0: another item follows), DataSize, then the data.
  std::size_t q = etl::kEventHeaderSize;
  for (std::size_t i = 0; i < extended.size(); ++i) {
    const auto& x = extended[i];
    Put(r + q, 0, 2);
    Put(r + q + 2, x.type, 2);
    Put(r + q + 4, i + 1 < extended.size() ? 1 : 0, 2);
    Put(r + q + 6, x.data.size(), 2);
    if (!x.data.empty()) {
      std::memcpy(r + q + kItemHeader, x.data.data(), x.data.size());
    }
    q = etl::Align8(q + kItemHeader + x.data.size());
  }
  if (!userData.empty()) {
    std::memcpy(r + size - userData.size(), userData.data(), userData.size());
  }
}

}  // namespace

base::Result<std::vector<std::uint8_t>> EtlEventRecord(
    const EtlEventHeader& h, std::span<const std::uint8_t> userData,
    std::span<const EtlExtendedItem> extended) {
  const std::size_t size = EventSize(userData, extended);
  if (size == 0) {
    return base::Fail(
        "etl writer: an extended data item holds more than 65535 bytes");
  }
  if (size > etl::kMaxRecordSize) {
    return base::Fail("etl writer: an event record of " + N(size) +
                      " bytes is over the 65535 bytes a record holds");
  }
  std::vector<std::uint8_t> r(size);
  WriteEvent(r.data(), size, h, userData, extended);
  return r;
}

std::vector<std::uint8_t> EtlLogHeaderRecord(const EtlLogSpec& spec) {
  const std::uint32_t ptr = spec.pointerSize == 4 ? 4 : 8;
  const std::size_t boot = etl::lfh::BootTime(ptr);
  std::vector<std::uint8_t> r(etl::kSystemHeaderSize + boot +
                              etl::lfh::kTailSize);
  std::uint8_t* p = r.data();
  // SYSTEM_TRACE_HEADER: Version, header type, marker, Size, HookId 0 (the
  // log header event), thread, process, timestamp, kernel and user time.
  Put(p, 2, 2);
  p[2] = spec.headerType;
  p[3] = 0xC0;
  Put(p + etl::kSystemSizeField, r.size(), 2);
  Put(p + etl::kSystemTimestamp,
      static_cast<std::uint64_t>(spec.startTimestamp), 8);
  std::uint8_t* h = p + etl::kSystemHeaderSize;
  Put(h + etl::lfh::kBufferSize, spec.bufferSize, 4);
  Put(h + etl::lfh::kVersion, spec.version, 4);
  Put(h + etl::lfh::kProviderVersion, spec.providerVersion, 4);
  Put(h + etl::lfh::kProcessors, spec.processors, 4);
  // EndTime and BuffersWritten are known only once the log ends; a
  // streamed log leaves them as at its start.
  Put(h + etl::lfh::kEndTime, static_cast<std::uint64_t>(spec.startTime), 8);
  Put(h + etl::lfh::kPointerSize, ptr, 4);
  Put(h + etl::lfh::kCpuSpeed, spec.cpuSpeedMHz, 4);
  Put(h + boot, static_cast<std::uint64_t>(spec.startTime) - 1, 8);
  Put(h + boot + 8, static_cast<std::uint64_t>(spec.perfFreq), 8);
  Put(h + boot + 16, static_cast<std::uint64_t>(spec.startTime), 8);
  Put(h + boot + 24, spec.clockType, 4);
  return r;
}

EtlWriter::EtlWriter(const EtlLogSpec& spec, Output out)
    : spec_(spec), out_(std::move(out)), buf_(spec.bufferSize) {}

base::Result<EtlWriter> EtlWriter::Create(const EtlLogSpec& spec, Output out) {
  const std::size_t header = EtlLogHeaderRecord(spec).size();
  if (spec.bufferSize % 8 != 0 ||
      spec.bufferSize < etl::kBufferHeaderSize + header ||
      spec.bufferSize > etl::kMaxBufferSize) {
    return base::Fail("etl writer: a buffer size of " + N(spec.bufferSize) +
                      " bytes; it must be a multiple of 8 from " +
                      N(etl::kBufferHeaderSize + header) + " to " +
                      N(etl::kMaxBufferSize));
  }
  if (spec.pointerSize != 4 && spec.pointerSize != 8) {
    return base::Fail("etl writer: a pointer size of " + N(spec.pointerSize) +
                      ", not 4 or 8");
  }
  if (spec.processors < 1 || spec.processors > 256) {
    return base::Fail("etl writer: " + N(spec.processors) +
                      " processors, not 1 to 256");
  }
  EtlWriter w(spec, std::move(out));
  w.StartBuffer();
  const auto record = EtlLogHeaderRecord(spec);
  std::memcpy(w.buf_.data() + w.offset_, record.data(), record.size());
  w.Advance(record.size());
  return w;
}

void EtlWriter::StartBuffer() {
  std::fill(buf_.begin(), buf_.end(), 0xFF);
  std::memset(buf_.data(), 0, etl::kBufferHeaderSize);
  Put(buf_.data() + etl::kBufSize, spec_.bufferSize, 4);
  // ClientContext: the processor number, then the alignment.
  buf_[etl::kBufProcessor] =
      static_cast<std::uint8_t>(buffers_ % spec_.processors);
  buf_[etl::kBufProcessor + 1] = 8;
  ++buffers_;
  offset_ = etl::kBufferHeaderSize;
  Advance(0);
}

// Moves past a record of `size` bytes at offset_ and records where the
// buffer's data ends: the saved, current and buffer offsets alike.
void EtlWriter::Advance(std::size_t size) {
  offset_ = std::min(etl::Align8(offset_ + size), buf_.size());
  for (std::size_t at :
       {etl::kBufSavedOffset, etl::kBufCurrentOffset, etl::kBufOffset}) {
    Put(buf_.data() + at, offset_, 4);
  }
}

base::Result<void> EtlWriter::Fail(base::Error e) {
  error_ = e;
  return base::Fail(std::move(e));
}

base::Result<void> EtlWriter::Reserve(std::size_t size) {
  if (error_) return base::Fail(*error_);
  if (finished_) return Fail(base::Error("etl writer: the log is finished"));
  if (size > etl::kMaxRecordSize) {
    return Fail(base::Error("etl writer: a record of " + N(size) +
                            " bytes is over the 65535 bytes a record holds"));
  }
  if (etl::kBufferHeaderSize + size > buf_.size()) {
    return Fail(base::Error("etl writer: a record of " + N(size) +
                            " bytes does not fit in buffers of " +
                            N(buf_.size()) + " bytes"));
  }
  if (offset_ + size > buf_.size()) return NewBuffer();
  return {};
}

base::Result<void> EtlWriter::AddEvent(
    const EtlEventHeader& h, std::span<const std::uint8_t> userData,
    std::span<const EtlExtendedItem> extended) {
  const std::size_t size = EventSize(userData, extended);
  if (size == 0) {
    return Fail(base::Error(
        "etl writer: an extended data item holds more than 65535 bytes"));
  }
  if (auto room = Reserve(size); !room) return room;
  WriteEvent(buf_.data() + offset_, size, h, userData, extended);
  Advance(size);
  ++events_;
  return {};
}

base::Result<void> EtlWriter::AddRecord(std::span<const std::uint8_t> record) {
  if (auto room = Reserve(record.size()); !room) return room;
  if (!record.empty()) {
    std::memcpy(buf_.data() + offset_, record.data(), record.size());
  }
  Advance(record.size());
  return {};
}

base::Result<void> EtlWriter::NewBuffer() {
  if (error_) return base::Fail(*error_);
  if (finished_) return Fail(base::Error("etl writer: the log is finished"));
  if (auto put = out_(buf_); !put) return Fail(put.error());
  StartBuffer();
  return {};
}

base::Result<void> EtlWriter::Finish() {
  if (error_) return base::Fail(*error_);
  if (finished_) return {};
  if (auto put = out_(buf_); !put) return Fail(put.error());
  finished_ = true;
  return {};
}

}  // namespace sorix::etw
