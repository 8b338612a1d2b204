// The .etl reader on input the real logs do not hold: bad bytes of every
// kind, reading in blocks, and logs written here with what none of them has.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/time.h"
#include "agent/internal/etw/format.h"
#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/etw/sim/etl_fixtures.h"
#include "agent/internal/etw/sim/etl_reader.h"
#include "agent/internal/etw/sim/etl_reader_testing.h"
#include "agent/internal/etw/sim/templates.h"
#include "agent/internal/sys/file.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

namespace fs = std::filesystem;
using etl_fixtures::EtlWriter;
using etl_fixtures::EventSpec;
using etl_fixtures::LogSpec;
using etl_fixtures::PutLe;
using etl_fixtures::ReadAll;
using etl_fixtures::TempDir;
using etl_fixtures::TestData;
using Bytes = std::vector<std::uint8_t>;

using etl_testing::CountByIdAndVersion;
using etl_testing::FiletimeText;
using etl_testing::Keep;
using etl_testing::Log;
using etl_testing::ReadAll;
using etl_testing::ReadLog;
using etl_testing::Seen;
using etl_testing::TextOf;

// ---- bad input -------------------------------------------------------------

struct Patch {
  // Byte offset from the start of the log, not from the start of a buffer; the cases add the
  // buffer's start themselves, as in kB2 + 72.
  std::size_t at;
  std::uint64_t value;
  // Width of the field to overwrite. It has to match the field: a buffer's size takes 4 bytes, a
  // record's size 2, and a marker or type 1.
  int bytes;
};

// Takes the log by value, so one loaded Process.etl serves many cases and no damage leaks from one
// to the next. Patches are written in order, so a later one wins where two overlap.
Bytes Patched(Bytes b, std::initializer_list<Patch> patches) {
  for (const auto& p : patches) PutLe(b, p.at, p.value, p.bytes);
  return b;
}

// Expects n to be at most the log's size: resize would fill a longer result with zero bytes
// instead of cutting it.
Bytes Cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

TEST(EtlReaderTest, BadInput) {
  const Bytes process = ReadAll(TestData("Process.etl"));
  ASSERT_EQ(process.size(), 1490944u);
  // Buffers of Process.etl are 8192 bytes; buffer 2 starts at 8192 and its
  // first record at byte 72 of it; its data ends at 8128.
  constexpr std::size_t kB2 = 8192;
  constexpr std::size_t kB3 = 2 * 8192;
  const std::string sample =
      "{\"provider\":\"Microsoft-Windows-Kernel-Process\",\"id\":1,\"pid\":"
      "2988,\"time\":\"2025-03-14T09:26:53.5897932Z\",\"event_data\":{"
      "\"ProcessID\":\"4312\"}}\n"
      "{\"provider\":\"Microsoft-Windows-DNS-Client\",\"id\":3006,\"pid\":"
      "1880}\n";

  auto synthetic = [](LogSpec log, std::vector<EventSpec> events = {}) {
    EtlWriter w(1024, log);
    for (const auto& e : events) w.Event(e);
    return std::move(w).Take();
  };
  EventSpec noRoomForItem;
  noRoomForItem.flags = header_flag::kExtendedInfo;
  noRoomForItem.userData = {1, 2, 3, 4};
  EventSpec itemTooLong;
  itemTooLong.extended = {{2, Bytes(12, 0xAB)}};
  // The log header record of the writer is 312 bytes; the first event
  // follows it at byte 72 + 312 = 384 of the first buffer.
  Bytes itemTooLongLog = synthetic({}, {itemTooLong});
  PutLe(itemTooLongLog, 384 + 80 + 6, 200, 2);  // the item's DataSize

  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"Empty", {}, "the file is empty"},
      {"JsonLines", Bytes(sample.begin(), sample.end()),
       "not an ETW trace log (.etl): it does not start with a trace buffer "
       "holding a log header"},
      {"ShortText", Bytes{'h', 'i', '\n'},
       "not an ETW trace log (.etl): it does not start with a trace buffer "
       "holding a log header"},
      {"CutInFirstBuffer", Cut(process, 1000),
       "the file is cut: it ends inside buffer 1 (at byte 0), after 1000 of "
       "its 8192 bytes"},
      {"CutInBuffer", Cut(process, 10000),
       "the file is cut: it ends inside buffer 2 (at byte 8192), after 1808 "
       "of its 8192 bytes"},
      {"CutInBufferHeader", Cut(process, kB2 + 40),
       "the file is cut: it ends inside the header of buffer 2 (at byte "
       "8192), after 40 of its 72 bytes"},
      {"CutInLastBuffer", Cut(process, process.size() - 1),
       "the file is cut: it ends inside buffer 182 (at byte 1482752), after "
       "8191 of its 8192 bytes"},
      {"BufferSizePastFileEnd",
       Patched(process, {{process.size() - 8192, 16384, 4}}),
       "the file is cut: it ends inside buffer 182 (at byte 1482752), after "
       "8192 of its 16384 bytes"},
      {"BufferOffsetsPastEnd",
       Patched(process,
               {{kB3 + 4, 9000, 4}, {kB3 + 8, 9000, 4}, {kB3 + 0x30, 8193, 4}}),
       "buffer 3 (at byte 16384): its data offsets (9000, 9000 and 8193) all "
       "point past its end at 8192"},
      {"BufferDataEndsInHeader",
       Patched(process,
               {{kB3 + 4, 16, 4}, {kB3 + 8, 9000, 4}, {kB3 + 0x30, 0, 4}}),
       "buffer 3 (at byte 16384): its data ends at byte 16, inside its "
       "72-byte header"},
      {"BufferSmallerThanHeader", Patched(process, {{kB2, 64, 4}}),
       "buffer 2 (at byte 8192): its size, 64 bytes, is less than its "
       "72-byte header"},
      {"BufferHuge", Patched(process, {{kB2, 0x10000000, 4}}),
       "buffer 2 (at byte 8192): its size, 268435456 bytes, is over the "
       "67108864 bytes this reader takes"},
      {"BufferCompressed", Patched(process, {{kB2 + 0x34, 0x40, 2}}),
       "buffer 2 (at byte 8192): it is compressed (buffer flag 0x40), which "
       "this reader does not read"},
      {"RecordSizeZero", Patched(process, {{kB2 + 72, 0, 2}}),
       "buffer 2 (at byte 8192): record at byte 72: its size is 0"},
      {"RecordTooLarge", Patched(process, {{kB2 + 72, 0xFFFF, 2}}),
       "buffer 2 (at byte 8192): record at byte 72: its size, 65535 bytes, "
       "runs past the end of the buffer's data at byte 8128"},
      {"RecordPastDataEnd",
       Patched(process, {{kB2 + 4, 200, 4}, {kB2 + 0x30, 200, 4}}),
       "buffer 2 (at byte 8192): record at byte 168: its size, 90 bytes, "
       "runs past the end of the buffer's data at byte 200"},
      {"RecordSmallerThanEventHeader", Patched(process, {{kB2 + 72, 40, 2}}),
       "buffer 2 (at byte 8192): record at byte 72: its size, 40 bytes, is "
       "less than its 80-byte header"},
      {"RecordWithoutMarker", Patched(process, {{kB2 + 72 + 3, 0x00, 1}}),
       "buffer 2 (at byte 8192): record at byte 72: it does not start with a "
       "record marker (its fourth byte is 0x00)"},
      {"RecordOfUnknownType", Patched(process, {{kB2 + 72 + 2, 0x0E, 1}}),
       "buffer 2 (at byte 8192): record at byte 72: its header type 0x0E is "
       "not one this reader knows"},
      {"LogHeaderRecordCutByDataEnd",
       Patched(process, {{4, 80, 4}, {8, 9000, 4}, {0x30, 0, 4}}),
       "buffer 1 (at byte 0): record at byte 72: the buffer's data ends at "
       "byte 80, inside the log header record's 32-byte header"},
      {"LogHeaderRecordTooSmall", Patched(process, {{72 + 4, 100, 2}}),
       "buffer 1 (at byte 0): record at byte 72: its size, 100 bytes, is too "
       "small for the log header (312 bytes)"},
      {"LogHeaderRecordPastData", Patched(process, {{72 + 4, 0x1000, 2}}),
       "buffer 1 (at byte 0): record at byte 72: its size, 4096 bytes, runs "
       "past the end of the buffer's data at byte 568"},
      {"LogHeaderPointerSize", synthetic({.pointerSize = 5}),
       "the log header gives a pointer size of 5, not 4 or 8"},
      {"LogHeaderClockType", synthetic({.clockType = 7}),
       "the log header's clock type is 7; this reader knows 1 (QPC), 2 "
       "(system time) and 3 (CPU cycles)"},
      {"LogHeaderQpcFrequency", synthetic({.perfFreq = 0}),
       "the log header's QPC frequency is 0 Hz, outside 1 to 1099511627776"},
      {"LogHeaderCpuSpeed",
       synthetic({.clockType = etl::clock_type::kCpuCycle, .cpuSpeedMHz = 0}),
       "the log header's CPU speed is 0 MHz, outside 1 to 1000000"},
      {"ExtendedItemHeaderPastRecord", synthetic({}, {noRoomForItem}),
       "buffer 1 (at byte 0): record at byte 384: its extended data item at "
       "byte 80 of the record runs past the record's end at byte 84"},
      {"ExtendedItemDataPastRecord", itemTooLongLog,
       "buffer 1 (at byte 0): record at byte 384: its extended data item at "
       "byte 80 of the record runs past the record's end at byte 104"},
  };

  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Write(c.name + ".etl", c.bytes);
    std::uint64_t events = 0;
    auto got = ReadEtlFile(path, [&](const EtlEvent&) { ++events; });
    ASSERT_FALSE(got) << c.name << ": read " << got->events << " events";
    EXPECT_EQ(got.error().message(), "etl " + path + ": " + c.reason) << c.name;
  }

  const std::string missing = dir.Path("missing.etl");
  auto got = ReadEtlFile(missing, [](const EtlEvent&) {});
  ASSERT_FALSE(got);
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
  EXPECT_EQ(got.error().message(),
            "open " + missing + ": " + sys::ErrorText(2));
}

// The events before an error are handed out; the error then stays.
TEST(EtlReaderTest, ErrorEndsReading) {
  // The cut leaves 3 * 8192 - 100 = 24476 bytes. Buffer 3 starts at 16384, so 24476 - 16384 = 8092
  // of its bytes remain, the number in the expected message.
  const Bytes process = ReadAll(TestData("Process.etl"));
  TempDir dir;
  // Buffer 2 (the first with events) is whole; the file ends inside buffer 3.
  const std::string path = dir.Write("cut.etl", Cut(process, 3 * 8192 - 100));
  auto r = EtlReader::Open(path);
  ASSERT_TRUE(r) << r.error().message();
  std::uint64_t events = 0;
  std::string error;
  while (true) {
    auto ev = r->Next();
    if (!ev) {
      error = ev.error().message();
      break;
    }
    // A null event is the regular end, which a cut log must not reach. The assertion also leaves
    // the loop, which would otherwise go round forever on an end that stays.
    ASSERT_NE(*ev, nullptr) << "ended without an error";
    ++events;
  }
  // The counts stay readable after an error and cover just the events handed out before it.
  EXPECT_EQ(events, r->counts().events);
  // A lower bound that shows buffer 2 was delivered before the error in buffer 3 was reported.
  EXPECT_GT(events, 50u);
  const std::string want =
      "etl " + path +
      ": the file is cut: it ends inside buffer 3 (at byte 16384), after "
      "8092 of its 8192 bytes";
  EXPECT_EQ(error, want);
  // Calling Next after a failure must repeat the error. If the reader went on from the end of the
  // file instead, the next call could look like a regular end and hide the cut.
  auto again = r->Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), want);
}

// The counterpart of ErrorEndsReading for a whole log: once Next has given null, more calls give
// null again, without an error and without counting further events.
TEST(EtlReaderTest, EndStays) {
  const Bytes b = std::move(EtlWriter().Event({})).Take();
  auto r = EtlReader::Open(std::make_unique<MemorySource>(b), "mem");
  ASSERT_TRUE(r) << r.error().message();
  auto first = r->Next();
  // Two conditions: the call succeeded, and it gave an event rather than the end.
  ASSERT_TRUE(first && *first != nullptr);
  for (int i = 0; i < 3; ++i) {
    auto ev = r->Next();
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(*ev, nullptr);
  }
  EXPECT_EQ(r->counts().events, 1u);
}

// Every cut of a small log: an error or (at a buffer's end) the events of
// the whole buffers, never a crash or a read outside the bytes.
TEST(EtlReaderTest, EveryCut) {
  // User data of 10, 19, 28, 37, 46 and 55 bytes gives records of 90 to 135 bytes, most of them
  // not a multiple of 8, so cuts also fall into the padding between records.
  EtlWriter w(512);
  for (int i = 0; i < 6; ++i) {
    EventSpec e;
    e.descriptor.id = static_cast<std::uint16_t>(100 + i);
    e.userData = Bytes(static_cast<std::size_t>(10 + 9 * i), 0x5A);
    w.Event(e);
  }
  const Bytes all = std::move(w).Take();
  // The log header record fills buffer 1 up to byte 384, leaving room for one event there; three
  // more go into buffer 2 and two into buffer 3. The rule for whole cuts below relies on these
  // 512-byte steps.
  ASSERT_EQ(all.size(), 3 * 512u);
  // Both ends are included: 0 is the empty file and all.size() the undamaged log.
  for (std::size_t n = 0; n <= all.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    // An exact copy on the heap, so that the sanitizers see a read past it.
    auto copy = std::make_unique<std::uint8_t[]>(n);
    std::copy_n(all.begin(), n, copy.get());
    auto r = EtlReader::Open(std::make_unique<MemorySource>(
                                 std::span<const std::uint8_t>(copy.get(), n)),
                             "cut");
    std::uint64_t events = 0;
    // A cut may already be refused by Open. The loop is then skipped, as its condition tests the
    // opened reader, which does not change inside it; the breaks are what end it.
    bool failed = !r;
    while (r) {
      auto ev = r->Next();
      if (!ev) {
        failed = true;
        break;
      }
      if (*ev == nullptr) break;
      ++events;
    }
    // A cut at 512 or 1024 leaves a shorter but valid log. Zero is also a multiple of 512 and
    // needs the extra test, because an empty file is an error.
    const bool whole = n > 0 && n % 512 == 0;
    EXPECT_EQ(failed, !whole);
    if (n == all.size()) {
      EXPECT_EQ(events, 6u);
    }
  }
}

// Flipped bytes in the first buffers of a real log: an error or events,
// never a crash.
TEST(EtlReaderTest, FlippedBytes) {
  // Three buffers of 8192 bytes keep the log header, so some damaged copies get past Open and
  // reach the event records.
  Bytes head = ReadAll(TestData("powershell.etl"));
  head.resize(3 * 8192);
  // The seed is fixed and the standard defines the engine's output, so a failing round comes back
  // with the same bytes on every run and platform.
  std::mt19937 rng(25);
  for (int round = 0; round < 300; ++round) {
    Bytes b = head;
    for (int k = 0; k < 4; ++k) {
      // The mask is 1 to 255, never 0, so each flip changes its byte. Two flips may still hit the
      // same byte in one round.
      b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    // Either outcome of Open is accepted here: a refusal skips the loop, and the round passes if
    // nothing crashed.
    auto r = EtlReader::Open(std::make_unique<MemorySource>(b), "flipped");
    while (r) {
      auto ev = r->Next();
      if (!ev || *ev == nullptr) break;
      ASSERT_LE((*ev)->userData.size(), 8192u);
    }
  }
}

// ---- reading in blocks -----------------------------------------------------

// Serves a byte source and records the size of every read asked of it.
class RecordingSource final : public ByteSource {
 public:
  // Takes over the inner source but not the vector, which the test keeps so that it can look at
  // the sizes after the source has moved into the reader.
  RecordingSource(std::unique_ptr<ByteSource> inner,
                  std::vector<std::size_t>* reads)
      : inner_(std::move(inner)), reads_(reads) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    // Records the size asked for, not the size delivered, and does so before the read. The last
    // read, which finds no more bytes, therefore shows up too.
    reads_->push_back(out.size());
    return inner_->Read(out);
  }

 private:
  std::unique_ptr<ByteSource> inner_;
  // Not owned; the vector must outlive this source.
  std::vector<std::size_t>* reads_;
};

TEST(EtlReaderTest, ReadsABufferAtATime) {
  const std::string path = TestData("Process.etl");
  auto file = OpenFileSource(path);
  ASSERT_TRUE(file) << file.error().message();
  // Declared before the reader, so it is destroyed after the reader and the source that writes to
  // it.
  std::vector<std::size_t> reads;
  auto r = EtlReader::Open(
      std::make_unique<RecordingSource>(std::move(*file), &reads), path);
  ASSERT_TRUE(r) << r.error().message();
  std::uint64_t events = 0;
  while (true) {
    auto ev = r->Next();
    ASSERT_TRUE(ev) << ev.error().message();
    if (*ev == nullptr) break;
    ++events;
  }
  EXPECT_EQ(events, 10343u);
  // The first bytes to tell what the file is, then the rest of the first
  // buffer, then each buffer's header and the rest of it, and the one read
  // that finds the end.
  ASSERT_EQ(reads.size(), 2 + 2 * 181 + 1u);
  // Open needs the sniffed bytes before it can know the buffer size, so buffer 1 takes two reads
  // of its own. The other 181 buffers take two each and the end one more: 2 + 362 + 1 = 365.
  EXPECT_EQ(reads[0], etl::kSniffSize);
  EXPECT_EQ(reads[1], 8192 - etl::kSniffSize);
  // Steps through header and body pairs. The condition on i + 1 leaves out the last entry, which
  // has no body read after it.
  for (std::size_t i = 2; i + 1 < reads.size(); i += 2) {
    ASSERT_EQ(reads[i], etl::kBufferHeaderSize);
    ASSERT_EQ(reads[i + 1], 8192 - etl::kBufferHeaderSize);
  }
  // The reader learns of the end by asking for one more buffer header and getting nothing, which
  // is why a file that stops between buffers is no error.
  EXPECT_EQ(reads.back(), etl::kBufferHeaderSize);
}

// ---- synthetic logs: what the real ones do not hold
// ---------------------------

Log ReadBytes(const Bytes& bytes) {
  // Two functions named ReadAll are in scope, and the argument picks one: a path gives a file's
  // bytes, an opened reader gives the log with its events.
  return ReadAll(EtlReader::Open(std::make_unique<MemorySource>(bytes), "mem"));
}

TEST(EtlReaderTest, EventFields) {
  EventSpec e;
  // The last value has just its top bit set, so reading it through fewer than 64 bits would lose
  // it.
  e.descriptor = {3006, 2, 0x10, 5, 11, 3006, 0x8000000000000000};
  // A GUID's first three parts are stored as little-endian integers and its last eight bytes in
  // plain order. The text compared below shows whether each part was put together the right way.
  e.provider = {0x1C95126E,
                0x7EEA,
                0x49A9,
                {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};
  // Four different bytes, so a wrong byte order or a neighbouring field read in its place shows.
  e.threadId = 0x11223344;
  e.processId = 1880;
  e.processorTime = 0x0000000700000009;
  e.userData = {0x66, 0, 0x69, 0, 0, 0};
  const Log log = ReadBytes(std::move(EtlWriter().Event(e)).Take());
  ASSERT_EQ(log.events.size(), 1u);
  const Seen& s = log.events[0];
  EXPECT_EQ(s.provider, e.provider);
  EXPECT_EQ(GuidText(s.provider), "{1C95126E-7EEA-49A9-A3FE-A378B03DDB4D}");
  EXPECT_EQ(s.descriptor, e.descriptor);
  EXPECT_EQ(s.threadId, 0x11223344u);
  EXPECT_EQ(s.processId, 1880u);
  // No extended items were given, so the writer must not have set the flag for them; ExtendedData
  // checks the opposite.
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(s.pointerSize, 8);
  EXPECT_EQ(s.userData, e.userData);
  EXPECT_TRUE(s.extended.empty());
}

TEST(EtlReaderTest, ExtendedData) {
  EventSpec e;
  // Data of 12, 4 and 16 bytes makes the padding matter: with 8-byte headers the items take 24, 16
  // and 24 bytes. A reader that stepped by the unpadded size would look for the second item 4
  // bytes too early.
  e.extended = {{2, {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},  // a SID
                {3, {1, 0, 0, 0}},                           // a session ID
                {1, Bytes(16, 0xEE)}};  // a related activity ID
  e.userData = {9, 8, 7};
  const Log log = ReadBytes(std::move(EtlWriter().Event(e)).Take());
  ASSERT_EQ(log.events.size(), 1u);
  const Seen& s = log.events[0];
  // The test never sets this flag; the writer adds it because there are items.
  EXPECT_EQ(s.flags, header_flag::kExtendedInfo);
  ASSERT_EQ(s.extended.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.extended[i].first, e.extended[i].type) << i;
    EXPECT_EQ(s.extended[i].second, e.extended[i].data) << i;
  }
  // User data starts where the last item ends, so a wrong step over any item would shift it.
  EXPECT_EQ(s.userData, e.userData);
}

TEST(EtlReaderTest, Clocks) {
  // Must equal the default start time of LogSpec, which none of the cases sets; filetimes count
  // 100 ns ticks from 1601.
  const std::int64_t start = 133537680000000000;  // 2024-03-01T12:00:00Z
  struct Case {
    std::string name;
    LogSpec log;
    std::int64_t timestamp;
    std::uint64_t want;
  };
  // For the counting clocks the result is start + (timestamp - startTimestamp) * 10000000 /
  // frequency, with the fraction dropped. QpcAfter: 7500000 / 3000000 is 2.5 s, or 25000000 ticks.
  // CpuCycles: 6000001500 cycles at 3000 MHz are 2 s and 0.5 us, or 20000005 ticks. System time is
  // taken as it is. Results outside 0 to the largest int64 are held at the nearer limit; in
  // QpcFarFuture even the difference of the two timestamps does not fit an int64.
  const Case cases[] = {
      {"QpcAfter",
       {.perfFreq = 3'000'000, .startTimestamp = 1000},
       1000 + 2 * 3'000'000 + 1'500'000,
       start + 25'000'000},
      {"QpcFraction",
       {.perfFreq = 3'000'000, .startTimestamp = 1000},
       1000 + 1,
       start + 3},  // 3.33 ticks of 100 ns
      {"QpcBefore",
       {.perfFreq = 10'000'000, .startTimestamp = 50'000'000},
       40'000'000,
       start - 10'000'000},
      {"QpcAtStart", {}, 5'000'000'000, start},
      {"SystemTime",
       {.clockType = etl::clock_type::kSystemTime},
       start + 123,
       start + 123},
      {"CpuCycles",
       {.clockType = etl::clock_type::kCpuCycle,
        .cpuSpeedMHz = 3000,
        .startTimestamp = 0},
       2 * 3'000'000'000LL + 1500,
       start + 20'000'005},
      {"QpcLongBeforeYear1601",
       {.startTimestamp = 0},
       -start - 1'000'000'000,
       0},
      {"QpcFarFuture",
       {.perfFreq = 1,
        .startTimestamp = std::numeric_limits<std::int64_t>::min()},
       std::numeric_limits<std::int64_t>::max(),
       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
      {"SystemTimeNegative",
       {.clockType = etl::clock_type::kSystemTime},
       -5,
       0},
  };
  for (const auto& c : cases) {
    EventSpec e;
    e.timestamp = c.timestamp;
    const Log log =
        ReadBytes(std::move(EtlWriter(1024, c.log).Event(e)).Take());
    // Stops before events[0] is read from a log that gave no events.
    ASSERT_EQ(log.events.size(), 1u) << c.name;
    EXPECT_EQ(log.events[0].filetime, c.want) << c.name;
  }
}

// A log of a 32-bit machine: a 32-bit system header, 4-byte pointers in the
// log header (which moves its later fields), 32-bit event headers.
TEST(EtlReaderTest, ThirtyTwoBitLog) {
  LogSpec spec{.headerType = etl::header_type::kSystem32,
               .pointerSize = 4,
               .perfFreq = 3'579'545,
               .startTimestamp = 77};
  EventSpec e;
  e.headerType = etl::header_type::kEventHeader32;
  // One second of this clock after the start, so the filetime below must be the start time plus
  // 10000000 ticks.
  e.timestamp = 77 + 3'579'545;
  EventSpec flagged;  // a 64-bit header type whose flags say 32-bit
  // The header type stays at its 64-bit default, so the pointer size of 4 expected below can come
  // from this flag alone.
  flagged.flags = header_flag::k32BitHeader;
  const Log log = ReadBytes(
      std::move(EtlWriter(1024, spec).Event(e).Event(flagged)).Take());
  EXPECT_EQ(log.header.pointerSize, 4u);
  // This and the next two checks cover fields behind the pointers; offsets taken from the 64-bit
  // layout would read other bytes for them.
  EXPECT_EQ(log.header.perfFreq, 3'579'545);
  EXPECT_EQ(log.header.startTime, spec.startTime);
  EXPECT_EQ(log.header.clockType, etl::clock_type::kQpc);
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].pointerSize, 4);
  EXPECT_EQ(log.events[0].filetime,
            static_cast<std::uint64_t>(spec.startTime) + 10'000'000);
  EXPECT_EQ(log.events[1].pointerSize, 4);
  // The log header's own record counts as skipped, here under the 32-bit system type.
  EXPECT_EQ(log.counts.skipped,
            (std::map<std::uint8_t, std::uint64_t>{{0x01, 1}}));
}

// Records of the other types are skipped and counted by type; 0xFF fill
// ends a buffer's data; a buffer of the processor index flag gives a 16-bit
// processor number.
TEST(EtlReaderTest, SkippedRecordsAndBuffers) {
  using etl_fixtures::OtherRecord;
  namespace t = etl::header_type;
  EtlWriter w(1024);
  w.Add(OtherRecord(t::kPerfInfo64, 24))
      .Event({})
      .Add(OtherRecord(t::kFullHeader64, 48))
      .Add(OtherRecord(t::kSystem64, 40))
      .NewBuffer()
      .Add(OtherRecord(t::kInstance64, 60))
      .Add(OtherRecord(t::kMessage, 12))
      .Add(OtherRecord(t::kCompact32, 24))
      .Event({})
      .NewBuffer()
      .Event({});
  // The odd buffers are made by patching the finished log. In buffer 2 the reader has to recognise
  // the fill as the end of the data: taken as a record, it would have a size of 0xFFFF and fail as
  // RecordTooLarge does.
  Bytes b = std::move(w).Take();
  // Buffer 2: its current offset at the end, over the 0xFF fill.
  PutLe(b, 1024 + 0x08, 1024, 4);
  // Buffer 3: the processor index flag, processor 262.
  PutLe(b, 2048 + 0x34, etl::kBufferFlagProcessorIndex, 2);
  // 262 is 0x106 and does not fit one byte; a reader that ignored the flag and took the low byte
  // would report processor 6.
  PutLe(b, 2048 + 0x28, 262, 2);
  const Log log = ReadBytes(b);
  ASSERT_EQ(log.events.size(), 3u);
  // Buffers 1 and 2 keep the processor numbers the writer gave them, 0 and 1.
  EXPECT_EQ(log.events[0].processor, 0);
  EXPECT_EQ(log.events[1].processor, 1);
  EXPECT_EQ(log.events[2].processor, 262);
  EXPECT_EQ(log.counts.buffers, 3u);
  // The 64-bit system type is counted twice, once for the log header record and once for the
  // record added to buffer 1. Events do not appear here.
  EXPECT_EQ(log.counts.skipped,
            (std::map<std::uint8_t, std::uint64_t>{{t::kSystem64, 2},
                                                   {t::kCompact32, 1},
                                                   {t::kInstance64, 1},
                                                   {t::kMessage, 1},
                                                   {t::kPerfInfo64, 1},
                                                   {t::kFullHeader64, 1}}));
}

}  // namespace
}  // namespace sorix::etw
