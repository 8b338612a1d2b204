#include "agent/internal/etw/sim/etl_reader.h"

#include <cstring>
#include <limits>
#include <utility>

namespace sorix::etw {
namespace {

namespace ht = etl::header_type;

// The numbers are put together byte by byte, so p needs no alignment and the host's byte order
// does not matter. These helpers check no bounds; the caller must know that the bytes are there.
std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) |
         static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t Le64(const std::uint8_t* p) {
  return Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}
std::int64_t LeI64(const std::uint8_t* p) {
  return static_cast<std::int64_t>(Le64(p));
}

EtlGuid ReadGuid(const std::uint8_t* p) {
  EtlGuid g;
  g.data1 = Le32(p);
  g.data2 = Le16(p + 4);
  g.data3 = Le16(p + 6);
  std::memcpy(g.data4.data(), p + 8, 8);
  return g;
}

// Fills the text from its last digit backwards, so short values get leading zeros and digits
// beyond the width are dropped: Hex(0x2F, 4) gives "002F".
std::string Hex(unsigned v, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[i] = kDigits[v & 0xF];
  return s;
}

std::string N(std::uint64_t v) { return std::to_string(v); }

// The record types whose size this reader can find: where the size is and
// the least a record of the type holds.
struct RecordShape {
  // Offset of the UInt16 size from the start of the record.
  std::size_t sizeField;
  // NextRecord refuses a record whose size is below this, which is what lets ReadEvent use fixed
  // offsets.
  std::size_t headerSize;
};
// A skipped type still needs an entry here, since its size is the only way to find the record
// after it. A type without one ends the reading.
std::optional<RecordShape> ShapeOf(std::uint8_t type) {
  switch (type) {
    case ht::kSystem32:
    case ht::kSystem64:
      return RecordShape{4, 32};  // SYSTEM_TRACE_HEADER
    case ht::kCompact32:
    case ht::kCompact64:
      return RecordShape{4, 24};  // without kernel and user time
    case ht::kPerfInfo32:
    case ht::kPerfInfo64:
      return RecordShape{4, 16};  // PERFINFO_TRACE_HEADER
    case ht::kFullHeader32:
    case ht::kFullHeader64:
      return RecordShape{0, 48};  // EVENT_TRACE_HEADER
    case ht::kInstance32:
    case ht::kInstance64:
      return RecordShape{0, 56};  // EVENT_INSTANCE_HEADER
    case ht::kMessage:
      return RecordShape{0, 8};  // MESSAGE_TRACE_HEADER
    case ht::kEventHeader32:
    case ht::kEventHeader64:
      return RecordShape{0, etl::kEventHeaderSize};
    default:
      return std::nullopt;
  }
}

// The largest frequency for which (remainder * 10^7) cannot overflow 64
// bits in FiletimeAt; a trillion ticks a second is far beyond any clock.
constexpr std::int64_t kMaxTicksPerSecond = std::int64_t{1} << 40;
constexpr std::uint64_t kFiletimePerSecond = 10'000'000;
// A million MHz is 10^12 ticks a second, just under 2^40 (about 1.0995 * 10^12), so the CPU clock
// keeps within the bound above as well. Raising this limit would break the overflow argument in
// FiletimeAt.
constexpr std::uint32_t kMaxCpuSpeedMHz = 1'000'000;

}  // namespace

std::string GuidText(const EtlGuid& g) {
  std::string s = "{" + Hex(g.data1 >> 16, 4) + Hex(g.data1 & 0xFFFF, 4) + "-" +
                  Hex(g.data2, 4) + "-" + Hex(g.data3, 4) + "-";
  // The dash falls after the second of the eight bytes, so A0 C7 2F AD ... prints as
  // "A0C7-2FAD...".
  for (int i = 0; i < 8; ++i) {
    if (i == 2) s += '-';
    s += Hex(g.data4[i], 2);
  }
  return s + "}";
}

bool IsEtl(std::span<const std::uint8_t> head) {
  // This check covers every read below: the record starts at byte 72 and its HookId ends at byte
  // 80, which is kSniffSize.
  if (head.size() < etl::kSniffSize) return false;
  const std::uint8_t* rec = head.data() + etl::kBufferHeaderSize;
  const std::uint8_t type = rec[2];
  return Le32(head.data() + etl::kBufSize) >= etl::kBufferHeaderSize &&
         (type == ht::kSystem32 || type == ht::kSystem64) && rec[3] == 0xC0 &&
         Le16(rec + etl::kSystemSizeField) >= etl::kSystemHeaderSize &&
         Le16(rec + etl::kSystemHookId) == 0;
}

EtlReader::EtlReader(std::unique_ptr<ByteSource> source, std::string name)
    : source_(std::move(source)), name_(std::move(name)) {}
// A move keeps the views of the current event usable, because buf_ and extended_ hand over their
// heap blocks without copying them. A pointer got from Next still points at the event_ of the
// object moved from.
EtlReader::EtlReader(EtlReader&&) noexcept = default;
EtlReader& EtlReader::operator=(EtlReader&&) noexcept = default;
EtlReader::~EtlReader() = default;

base::Result<EtlReader> EtlReader::Open(const std::string& path) {
  auto source = OpenFileSource(path);
  if (!source) return base::Fail(source.error());
  return Open(std::move(*source), path);
}

base::Result<EtlReader> EtlReader::Open(std::unique_ptr<ByteSource> source,
                                        std::string name) {
  EtlReader r(std::move(source), std::move(name));
  // The sniffed bytes stay in head_ and ReadBytes gives them out again, so the source never has to
  // seek back.
  r.head_.resize(etl::kSniffSize);
  auto got = r.source_->Read(r.head_);
  if (!got) return base::Fail(got.error());
  // A file shorter than 80 bytes leaves head_ shorter too; IsEtl then refuses it by its length.
  r.head_.resize(*got);
  if (r.head_.empty()) return base::Fail(r.Problem("the file is empty"));
  if (!IsEtl(r.head_)) {
    return base::Fail(r.Problem(
        "not an ETW trace log (.etl): it does not start with a trace buffer "
        "holding a log header"));
  }
  auto loaded = r.LoadBuffer();
  if (!loaded) return base::Fail(loaded.error());
  if (auto header = r.ReadLogHeader(); !header) {
    return base::Fail(header.error());
  }
  return r;
}

base::Error EtlReader::Problem(const std::string& reason) const {
  return base::Error("etl " + name_ + ": " + reason);
}

// The number counts from 1, because LoadBuffer raises the count before it checks the buffer.
base::Error EtlReader::BufferProblem(const std::string& reason) const {
  return Problem("buffer " + N(counts_.buffers) + " (at byte " + N(bufOffset_) +
                 "): " + reason);
}

// Here `at` is an offset within the buffer. The record's place in the file is bufOffset_ + at.
base::Error EtlReader::RecordProblem(std::size_t at,
                                     const std::string& reason) const {
  return BufferProblem("record at byte " + N(at) + ": " + reason);
}

// For the first buffer, the 72-byte header comes wholly out of head_; the next call takes the 8
// bytes left there and then turns to the source. A result below n means that the data has ended.
base::Result<std::size_t> EtlReader::ReadBytes(std::uint8_t* out,
                                               std::size_t n) {
  std::size_t got = std::min(n, head_.size());
  if (got > 0) {
    std::memcpy(out, head_.data(), got);
    head_.erase(head_.begin(),
                head_.begin() + static_cast<std::ptrdiff_t>(got));
  }
  if (got < n) {
    // Read is called once and a short count is taken as the end, so a ByteSource has to fill the
    // span unless its data has run out, as FileSource does with its loop.
    auto more = source_->Read({out + got, n - got});
    if (!more) return base::Fail(more.error());
    got += *more;
  }
  // Counts the bytes given out, not those fetched, so the first buffer is at offset 0 although
  // Open has already read 80 bytes.
  fileOffset_ += got;
  return got;
}

base::Result<bool> EtlReader::LoadBuffer() {
  const std::uint64_t at = fileOffset_;
  std::uint8_t hdr[etl::kBufferHeaderSize];
  auto got = ReadBytes(hdr, sizeof hdr);
  if (!got) return base::Fail(got.error());
  // Only an end exactly between two buffers is a normal one. It returns before the count is
  // raised, so the end of the file is not counted as a buffer.
  if (*got == 0) return false;
  // Number and offset are set before any check, since the error texts below use them.
  ++counts_.buffers;
  bufOffset_ = at;
  if (*got < sizeof hdr) {
    return base::Fail(
        Problem("the file is cut: it ends inside the header of buffer " +
                N(counts_.buffers) + " (at byte " + N(at) + "), after " +
                N(*got) + " of its " + N(sizeof hdr) + " bytes"));
  }

  const std::uint32_t size = Le32(hdr + etl::kBufSize);
  // Besides refusing a senseless size, this keeps the subtraction for `rest` below from wrapping
  // around.
  if (size < etl::kBufferHeaderSize) {
    return base::Fail(
        BufferProblem("its size, " + N(size) + " bytes, is less than its " +
                      N(etl::kBufferHeaderSize) + "-byte header"));
  }
  // The size comes straight from the file, so it is bounded before it is used for an allocation.
  if (size > etl::kMaxBufferSize) {
    return base::Fail(
        BufferProblem("its size, " + N(size) + " bytes, is over the " +
                      N(etl::kMaxBufferSize) + " bytes this reader takes"));
  }
  // One block of exactly the buffer's size, so that a read past it is
  // caught by the sanitizers; buffers of one log mostly share a size. Not
  // zeroed: only bytes read from the file are looked at, and a short file
  // that claims a huge buffer has its pages touched only as far as it goes.
  if (size != bufSize_) {
    buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    bufSize_ = size;
  }
  // From here on the views of the event handed out last are void: the block was either replaced
  // above or is now overwritten.
  std::memcpy(buf_.get(), hdr, sizeof hdr);
  const std::size_t rest = size - sizeof hdr;
  got = ReadBytes(buf_.get() + sizeof hdr, rest);
  if (!got) return base::Fail(got.error());
  if (*got < rest) {
    return base::Fail(Problem("the file is cut: it ends inside buffer " +
                              N(counts_.buffers) + " (at byte " + N(at) +
                              "), after " + N(sizeof hdr + *got) + " of its " +
                              N(size) + " bytes"));
  }

  const std::uint16_t flags = Le16(hdr + etl::kBufFlags);
  if (flags & etl::kBufferFlagCompressed) {
    return base::Fail(BufferProblem(
        "it is compressed (buffer flag 0x40), which this reader does not "
        "read"));
  }
  // Windows 7 leaves the saved offset at 0 and may leave the current
  // offset past the end; the data ends at the largest offset that fits.
  const std::uint32_t offsets[] = {Le32(hdr + etl::kBufSavedOffset),
                                   Le32(hdr + etl::kBufCurrentOffset),
                                   Le32(hdr + etl::kBufOffset)};
  bool fits = false;
  std::uint32_t end = 0;
  // Takes the largest offset that is not past the end. With a size of 4096 and offsets 0, 5000 and
  // 1200, 5000 is passed over and the data ends at 1200. An offset of 0 counts as fitting, so
  // three zeros fail at the header check below instead.
  for (std::uint32_t o : offsets) {
    if (o <= size && o >= end) {
      end = o;
      fits = true;
    }
  }
  if (!fits) {
    return base::Fail(BufferProblem(
        "its data offsets (" + N(offsets[0]) + ", " + N(offsets[1]) + " and " +
        N(offsets[2]) + ") all point past its end at " + N(size)));
  }
  if (end < etl::kBufferHeaderSize) {
    return base::Fail(
        BufferProblem("its data ends at byte " + N(end) + ", inside its " +
                      N(etl::kBufferHeaderSize) + "-byte header"));
  }
  // The cursor moves only once all checks have passed, with dataEnd_ between 72 and the buffer's
  // size. At exactly 72 the buffer holds no records and Next goes on to the one after it.
  dataEnd_ = end;
  pos_ = etl::kBufferHeaderSize;
  // Without the flag only the first byte is the number. The bytes 05 01 mean processor 261 with
  // the flag and 5 without it.
  processor_ = (flags & etl::kBufferFlagProcessorIndex)
                   ? Le16(hdr + etl::kBufProcessor)
                   : hdr[etl::kBufProcessor];
  return true;
}

base::Result<void> EtlReader::ReadLogHeader() {
  // IsEtl has seen the system header record's type, marker and HookId.
  const std::size_t at = etl::kBufferHeaderSize;
  const std::uint8_t* rec = buf_.get() + at;
  // The first buffer's data may end before the record's own header does:
  // its size field is read only where the data holds it.
  if (dataEnd_ - at < etl::kSystemHeaderSize) {
    return base::Fail(
        RecordProblem(at, "the buffer's data ends at byte " + N(dataEnd_) +
                              ", inside the log header record's " +
                              N(etl::kSystemHeaderSize) + "-byte header"));
  }
  // IsEtl saw a size of at least the record's header.
  const std::size_t size = Le16(rec + etl::kSystemSizeField);
  if (size > dataEnd_ - at) {
    return base::Fail(RecordProblem(
        at, "its size, " + N(size) +
                " bytes, runs past the end of the buffer's data at byte " +
                N(dataEnd_)));
  }
  const std::uint8_t* lh = rec + etl::kSystemHeaderSize;
  const std::size_t room = size - etl::kSystemHeaderSize;
  auto tooSmall = [&](std::size_t need) {
    return base::Fail(
        RecordProblem(at, "its size, " + N(size) +
                              " bytes, is too small for the log header (" +
                              N(etl::kSystemHeaderSize + need) + " bytes)"));
  };
  if (room < etl::lfh::kLoggerName) return tooSmall(etl::lfh::kLoggerName);
  const std::uint32_t pointerSize = Le32(lh + etl::lfh::kPointerSize);
  if (pointerSize != 4 && pointerSize != 8) {
    return base::Fail(Problem("the log header gives a pointer size of " +
                              N(pointerSize) + ", not 4 or 8"));
  }
  const std::size_t boot = etl::lfh::BootTime(pointerSize);
  if (room < boot + etl::lfh::kTailSize)
    return tooSmall(boot + etl::lfh::kTailSize);

  EtlLogHeader& h = header_;
  h.bufferSize = Le32(lh + etl::lfh::kBufferSize);
  h.version = Le32(lh + etl::lfh::kVersion);
  h.providerVersion = Le32(lh + etl::lfh::kProviderVersion);
  h.processors = Le32(lh + etl::lfh::kProcessors);
  h.endTime = LeI64(lh + etl::lfh::kEndTime);
  h.buffersWritten = Le32(lh + etl::lfh::kBuffersWritten);
  h.pointerSize = pointerSize;
  h.eventsLost = Le32(lh + etl::lfh::kEventsLost);
  h.cpuSpeedMHz = Le32(lh + etl::lfh::kCpuSpeed);
  h.bootTime = LeI64(lh + boot);
  h.perfFreq = LeI64(lh + boot + 8);
  h.startTime = LeI64(lh + boot + 16);
  h.clockType = Le32(lh + boot + 24);
  h.buffersLost = Le32(lh + boot + 28);
  h.startTimestamp = LeI64(rec + etl::kSystemTimestamp);

  switch (h.clockType) {
    case etl::clock_type::kQpc:
      if (h.perfFreq < 1 || h.perfFreq > kMaxTicksPerSecond) {
        return base::Fail(Problem(
            "the log header's QPC frequency is " + std::to_string(h.perfFreq) +
            " Hz, outside 1 to " + N(kMaxTicksPerSecond)));
      }
      ticksPerSecond_ = h.perfFreq;
      break;
    case etl::clock_type::kSystemTime:
      ticksPerSecond_ = kFiletimePerSecond;
      break;
    case etl::clock_type::kCpuCycle:
      if (h.cpuSpeedMHz < 1 || h.cpuSpeedMHz > kMaxCpuSpeedMHz) {
        return base::Fail(Problem("the log header's CPU speed is " +
                                  N(h.cpuSpeedMHz) + " MHz, outside 1 to " +
                                  N(kMaxCpuSpeedMHz)));
      }
      ticksPerSecond_ = std::int64_t{h.cpuSpeedMHz} * 1'000'000;
      break;
    default:
      return base::Fail(Problem(
          "the log header's clock type is " + N(h.clockType) +
          "; this reader knows 1 (QPC), 2 (system time) and 3 (CPU cycles)"));
  }
  return {};
}

std::uint64_t EtlReader::FiletimeAt(std::int64_t timestamp) const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Such timestamps are FILETIMEs already and need no reference point; those before 1601 become 0.
  if (header_.clockType == etl::clock_type::kSystemTime) {
    return timestamp < 0 ? 0 : static_cast<std::uint64_t>(timestamp);
  }
  // startTime + (timestamp - startTimestamp) * 10^7 / ticksPerSecond_, in
  // unsigned halves so that no bytes of the file can overflow it: the
  // difference's magnitude fits 64 bits, the remainder times 10^7 does for
  // any frequency ReadLogHeader lets through, and the sum saturates.
  const auto ts = static_cast<std::uint64_t>(timestamp);
  const auto ref = static_cast<std::uint64_t>(header_.startTimestamp);
  const bool before = timestamp < header_.startTimestamp;
  const std::uint64_t delta = before ? ref - ts : ts - ref;
  const auto freq = static_cast<std::uint64_t>(ticksPerSecond_);
  // Whole seconds and the remainder are converted apart, since delta * 10^7 could overflow. At
  // 3,000,000 ticks a second a delta of 4,500,000 gives 1 whole second and 1,500,000 * 10^7 /
  // 3,000,000 = 5,000,000, together 15,000,000 units or 1.5 s.
  const std::uint64_t whole = delta / freq;
  const std::uint64_t part = delta % freq * kFiletimePerSecond / freq;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ticks = kLimit;
  // The limit is divided rather than the product tested, so the test cannot overflow itself; a
  // delta too large leaves ticks at the limit.
  if (whole <= (kLimit - part) / kFiletimePerSecond) {
    ticks = whole * kFiletimePerSecond + part;
  }
  // The start time moved to unsigned order (int64 min at 0) for the sum.
  constexpr std::uint64_t kBias = std::uint64_t{1} << 63;
  // Flipping the top bit keeps the order: a start time of 0 becomes 2^63 and -1 becomes 2^63 - 1,
  // so a plain unsigned comparison finds results before 1601.
  const std::uint64_t start =
      static_cast<std::uint64_t>(header_.startTime) ^ kBias;
  std::uint64_t sum;
  if (before) {
    sum = start > ticks ? start - ticks : 0;
  } else {
    sum = kLimit - start > ticks ? start + ticks : kLimit;
  }
  // Below the bias is before 1601; the sum is at most int64 max when biased
  // back.
  if (sum < kBias) return 0;
  return std::min<std::uint64_t>(sum - kBias, kMax);
}

// NextRecord has already made sure that the record holds at least 80 bytes and lies within the
// buffer's data, so the fixed offsets below need no checks. Every field of event_ is set again, so
// nothing is left over from the event before.
base::Result<void> EtlReader::ReadEvent(std::size_t at, std::size_t size,
                                        std::uint8_t type) {
  const std::uint8_t* rec = buf_.get() + at;
  EtlEvent& e = event_;
  e.flags = Le16(rec + 4);
  e.eventProperty = Le16(rec + 6);
  e.threadId = Le32(rec + 8);
  e.processId = Le32(rec + 12);
  e.timestamp = LeI64(rec + 16);
  e.provider = ReadGuid(rec + 24);
  e.descriptor.id = Le16(rec + 40);
  e.descriptor.version = rec[42];
  e.descriptor.channel = rec[43];
  e.descriptor.level = rec[44];
  e.descriptor.opcode = rec[45];
  e.descriptor.task = Le16(rec + 46);
  e.descriptor.keyword = Le64(rec + 48);
  e.processorTime = Le64(rec + 56);
  e.activityId = ReadGuid(rec + 64);
  e.processor = processor_;
  e.filetime = FiletimeAt(e.timestamp);
  // The writers leave both size flags clear in a file (the consumer sets
  // one); the header type says it then.
  e.pointerSize = (e.flags & header_flag::k32BitHeader)   ? 4
                  : (e.flags & header_flag::k64BitHeader) ? 8
                  : type == ht::kEventHeader32            ? 4
                                                          : 8;

  // Extended data items, laid out as EVENT_HEADER_EXTENDED_DATA_ITEM
  // without its pointer: Reserved1 (UInt16), ExtType (UInt16), Linkage (bit
  // 0 of a UInt16: another item follows), DataSize (UInt16), then the data;
  // each item 8-byte aligned. None of the real logs of testdata/ holds one,
  // so this follows the documented structure, not a checked file.
  std::size_t q = etl::kEventHeaderSize;
  extended_.clear();
  if (e.flags & header_flag::kExtendedInfo) {
    constexpr std::size_t kItemHeader = 8;
    while (true) {
      // q never exceeds size, so neither subtraction wraps. The order of the two tests matters:
      // the item's DataSize may be read only once its 8-byte header is known to fit.
      if (size - q < kItemHeader ||
          size - q - kItemHeader < Le16(rec + q + 6)) {
        return base::Fail(RecordProblem(
            at, "its extended data item at byte " + N(q) +
                    " of the record runs past the record's end at byte " +
                    N(size)));
      }
      const std::uint16_t dataSize = Le16(rec + q + 6);
      extended_.push_back(
          {Le16(rec + q + 2), {rec + q + kItemHeader, dataSize}});
      const bool more = Le16(rec + q + 4) & 1;
      // Padding after the last item may be absent. In a 93-byte record, an item at 80 with 5 bytes
      // of data ends at 93; aligning gives 96, which is cut back to 93, so the user data is empty
      // and its length does not wrap. Each item moves q on by at least 8, so the loop ends.
      q = std::min(etl::Align8(q + kItemHeader + dataSize), size);
      if (!more) break;
    }
  }
  // Set only after the loop, because push_back may move the items to another block.
  e.extendedData = extended_;
  e.userData = {rec + q, size - q};
  return {};
}

// Relies on Next calling it only while pos_ is below dataEnd_. False means that something was
// skipped, either one record or the unused rest of the buffer, and not that the log has ended.
base::Result<bool> EtlReader::NextRecord() {
  const std::size_t at = pos_;
  const std::size_t avail = dataEnd_ - at;
  const std::uint8_t* rec = buf_.get() + at;
  // Unused space is filled with 0xFF bytes.
  if (avail >= 4 && Le32(rec) == 0xFFFFFFFF) {
    pos_ = dataEnd_;
    return false;
  }
  if (avail < 4) {
    return base::Fail(RecordProblem(
        at, "only " + N(avail) +
                " bytes of the buffer's data are left, too few for a record "
                "header"));
  }
  const std::uint8_t type = rec[2];
  if (!(rec[3] & 0x80)) {
    return base::Fail(RecordProblem(
        at, "it does not start with a record marker (its fourth byte is 0x" +
                Hex(rec[3], 2) + ")"));
  }
  const auto shape = ShapeOf(type);
  if (!shape) {
    return base::Fail(RecordProblem(at, "its header type 0x" + Hex(type, 2) +
                                            " is not one this reader knows"));
  }
  // Matters for the types that keep their size at offset 4, which need 6 bytes; for the others the
  // 4 bytes checked above are enough.
  if (avail < shape->sizeField + 2) {
    return base::Fail(RecordProblem(
        at, "only " + N(avail) +
                " bytes of the buffer's data are left, too few for a record "
                "header"));
  }
  const std::size_t size = Le16(rec + shape->sizeField);
  // The next check would refuse 0 as well; this one gives the plainer reason.
  if (size == 0) return base::Fail(RecordProblem(at, "its size is 0"));
  if (size < shape->headerSize) {
    return base::Fail(
        RecordProblem(at, "its size, " + N(size) + " bytes, is less than its " +
                              N(shape->headerSize) + "-byte header"));
  }
  if (size > avail) {
    return base::Fail(RecordProblem(
        at, "its size, " + N(size) +
                " bytes, runs past the end of the buffer's data at byte " +
                N(dataEnd_)));
  }
  // A record of 85 bytes at 72 ends at 157 and the next one starts at 160. This can put pos_ up to
  // 7 bytes past dataEnd_, so the end must be tested with "less than", as Next does, and not for
  // equality.
  pos_ = etl::Align8(at + size);
  if (type == ht::kEventHeader32 || type == ht::kEventHeader64) {
    if (auto read = ReadEvent(at, size, type); !read) {
      return base::Fail(read.error());
    }
    // Counted only after ReadEvent has succeeded, so a broken event is not among those handed out.
    ++counts_.events;
    return true;
  }
  ++counts_.skipped[type];
  return false;
}

base::Result<const EtlEvent*> EtlReader::Next() {
  // An error is kept for good because the cursor may not have moved past the bad data, or a buffer
  // may be only partly read, so there is no sound place to go on from.
  if (error_) return base::Fail(*error_);
  // The inner loop comes first because Open has already loaded a buffer. Buffers that yield no
  // event are passed over without returning to the caller.
  while (!ended_) {
    while (pos_ < dataEnd_) {
      auto got = NextRecord();
      if (!got) {
        error_ = got.error();
        return base::Fail(got.error());
      }
      if (*got) return &event_;
    }
    auto loaded = LoadBuffer();
    if (!loaded) {
      error_ = loaded.error();
      return base::Fail(loaded.error());
    }
    // Once set, later calls return nullptr without reading the source again.
    ended_ = !*loaded;
  }
  return nullptr;
}

base::Result<EtlCounts> ReadEtlFile(
    const std::string& path,
    const std::function<void(const EtlEvent&)>& onEvent) {
  auto reader = EtlReader::Open(path);
  if (!reader) return base::Fail(reader.error());
  while (true) {
    auto ev = reader->Next();
    if (!ev) return base::Fail(ev.error());
    if (*ev == nullptr) break;
    // The event's views hold only during this call, so a callback that keeps data must copy it.
    // Events before a broken record have been handed over by the time the error is returned, and
    // the counts are then not given.
    onEvent(**ev);
  }
  return reader->counts();
}

}  // namespace sorix::etw
