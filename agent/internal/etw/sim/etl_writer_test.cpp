#include "agent/internal/etw/sim/etl_writer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/etw/sim/etl_reader.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A writer whose buffers go to `out`, one vector each.
EtlWriter Writer(const EtlLogSpec& spec, std::vector<Bytes>& out) {
  auto w = EtlWriter::Create(spec, [&out](std::span<const std::uint8_t> b) {
    out.emplace_back(b.begin(), b.end());
    return base::Result<void>();
  });
  EXPECT_TRUE(w) << w.error().message();
  return std::move(*w);
}

Bytes Join(const std::vector<Bytes>& buffers) {
  Bytes all;
  for (const auto& b : buffers) all.insert(all.end(), b.begin(), b.end());
  return all;
}

struct Written {
  EtlEventHeader header;
  Bytes userData;
  std::vector<std::pair<std::uint16_t, Bytes>> extended;
};

struct Read {
  EtlLogHeader header;
  std::vector<EtlEvent> events;  // views cleared; copies below
  std::vector<Bytes> userData;
  std::vector<std::vector<std::pair<std::uint16_t, Bytes>>> extended;
  EtlCounts counts;
};

Read ReadBack(const Bytes& log) {
  Read got;
  auto r = EtlReader::Open(std::make_unique<MemorySource>(log), "written");
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return got;
  got.header = r->header();
  while (true) {
    auto ev = r->Next();
    EXPECT_TRUE(ev) << ev.error().message();
    if (!ev || *ev == nullptr) break;
    EtlEvent e = **ev;
    got.userData.emplace_back(e.userData.begin(), e.userData.end());
    got.extended.emplace_back();
    for (const auto& x : e.extendedData) {
      got.extended.back().emplace_back(x.type,
                                       Bytes(x.data.begin(), x.data.end()));
    }
    e.userData = {};
    e.extendedData = {};
    got.events.push_back(e);
  }
  got.counts = r->counts();
  return got;
}

// Events of many sizes through small buffers: one that ends exactly at a
// buffer's end, one that leaves a gap too small for the next, extended data,
// a 32-bit header. The reader gives back every event, field by field and in
// order, from every buffer.
TEST(EtlWriterTest, ReaderReadsBackEventForEvent) {
  EtlLogSpec spec;
  spec.bufferSize = 512;
  spec.processors = 3;
  spec.perfFreq = 2'500'000;
  spec.startTime = 133864180140000000;  // 2025-03-14T09:26:54Z
  spec.startTimestamp = 1'000'000;
  std::vector<Bytes> buffers;
  EtlWriter w = Writer(spec, buffers);

  // The log header record takes bytes 72 to 384 of the first buffer; an
  // event of 128 bytes (80 + 48) there ends it exactly at 512.
  std::vector<std::size_t> sizes = {48,  0,  1,   7, 8,   300, 352, 9, 200,
                                    201, 17, 352, 3, 100, 250, 250, 64};
  std::vector<Written> want;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Written x;
    x.header.provider = {0x1C95126E + static_cast<std::uint32_t>(i),
                         0x7EEA,
                         0x49A9,
                         {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};
    x.header.descriptor = {static_cast<std::uint16_t>(3000 + i),
                           static_cast<std::uint8_t>(i % 4),
                           0x10,
                           4,
                           static_cast<std::uint8_t>(i),
                           7,
                           0x8000000000000000 | i};
    x.header.threadId = 100 + static_cast<std::uint32_t>(i);
    x.header.processId = 4000 + static_cast<std::uint32_t>(i);
    x.header.timestamp = spec.startTimestamp + 2'500'000 * std::int64_t(i) + 1;
    x.header.processorTime = i * 0x100000001ULL;
    x.header.activityId.data1 = static_cast<std::uint32_t>(i);
    x.header.eventProperty = static_cast<std::uint16_t>(i % 3);
    if (i == 5) x.header.headerType = etl::header_type::kEventHeader32;
    for (std::size_t k = 0; k < sizes[i]; ++k) {
      x.userData.push_back(static_cast<std::uint8_t>(i * 31 + k));
    }
    if (i == 9) x.extended = {{2, Bytes(12, 0xAB)}, {3, {1, 0, 0, 0}}};
    std::vector<EtlExtendedItem> items;
    for (const auto& [type, data] : x.extended) items.push_back({type, data});
    auto added = w.AddEvent(x.header, x.userData, items);
    ASSERT_TRUE(added) << i << ": " << added.error().message();
    want.push_back(std::move(x));
  }
  ASSERT_TRUE(w.Finish());
  // Nothing was held back or cut: whole buffers only.
  ASSERT_EQ(buffers.size(), w.buffers());
  ASSERT_GE(buffers.size(), 8u);
  for (const auto& b : buffers) EXPECT_EQ(b.size(), 512u);
  EXPECT_EQ(w.events(), sizes.size());

  const Read got = ReadBack(Join(buffers));
  EXPECT_EQ(got.counts.buffers, buffers.size());
  EXPECT_EQ(got.header.bufferSize, 512u);
  EXPECT_EQ(got.header.processors, 3u);
  EXPECT_EQ(got.header.pointerSize, 8u);
  EXPECT_EQ(got.header.perfFreq, 2'500'000);
  EXPECT_EQ(got.header.startTime, spec.startTime);
  EXPECT_EQ(got.header.startTimestamp, spec.startTimestamp);
  ASSERT_EQ(got.events.size(), want.size());
  std::uint16_t lastProcessor = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const EtlEvent& e = got.events[i];
    const EtlEventHeader& h = want[i].header;
    EXPECT_EQ(e.provider, h.provider);
    EXPECT_EQ(e.descriptor, h.descriptor);
    EXPECT_EQ(e.threadId, h.threadId);
    EXPECT_EQ(e.processId, h.processId);
    EXPECT_EQ(e.timestamp, h.timestamp);
    // 2.5 MHz: one tick is 4 FILETIME units.
    EXPECT_EQ(e.filetime, static_cast<std::uint64_t>(spec.startTime) +
                              4 * (h.timestamp - spec.startTimestamp));
    EXPECT_EQ(e.processorTime, h.processorTime);
    EXPECT_EQ(e.activityId, h.activityId);
    EXPECT_EQ(e.eventProperty, h.eventProperty);
    EXPECT_EQ(e.pointerSize, i == 5 ? 4 : 8);
    EXPECT_EQ(got.userData[i], want[i].userData);
    EXPECT_EQ(got.extended[i], want[i].extended);
    EXPECT_LT(e.processor, 3);
    lastProcessor = e.processor;
  }
  // The last buffer's processor: buffers take processors 0, 1, 2 in turn.
  EXPECT_EQ(lastProcessor, (buffers.size() - 1) % 3);
  // The first event filled the first buffer to its end.
  EXPECT_EQ(buffers[0][0x08], 0x00);
  EXPECT_EQ(buffers[0][0x09], 0x02);  // current offset 512
}

// Nothing reaches the output before a buffer is full, and each full buffer
// is handed over as soon as the next record needs a new one.
TEST(EtlWriterTest, StreamsOneBufferAtATime) {
  EtlLogSpec spec;
  spec.bufferSize = 1024;
  std::vector<Bytes> buffers;
  EtlWriter w = Writer(spec, buffers);
  const Bytes data(500, 0x11);
  ASSERT_TRUE(w.AddEvent({}, data));  // 384 + 580: fits the first
  EXPECT_EQ(buffers.size(), 0u);
  ASSERT_TRUE(w.AddEvent({}, data));  // needs the second
  EXPECT_EQ(buffers.size(), 1u);
  ASSERT_TRUE(w.NewBuffer());
  EXPECT_EQ(buffers.size(), 2u);
  ASSERT_TRUE(w.Finish());
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(w.buffers(), 3u);
  // An empty buffer after NewBuffer is read as one with no records.
  const Read got = ReadBack(Join(buffers));
  EXPECT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.counts.buffers, 3u);
}

TEST(EtlWriterTest, Errors) {
  auto ignore = [](std::span<const std::uint8_t>) {
    return base::Result<void>();
  };
  struct Case {
    std::string name;
    EtlLogSpec spec;
    std::string want;
  };
  EtlLogSpec unaligned, small, huge, pointer, noCpu, manyCpus;
  unaligned.bufferSize = 1028;
  small.bufferSize = 376;  // 72 + the 312-byte log header is 384
  huge.bufferSize = etl::kMaxBufferSize + 8;
  pointer.pointerSize = 2;
  noCpu.processors = 0;
  manyCpus.processors = 257;
  const Case cases[] = {
      {"Unaligned", unaligned,
       "etl writer: a buffer size of 1028 bytes; it must be a multiple of 8 "
       "from 384 to 67108864"},
      {"TooSmall", small,
       "etl writer: a buffer size of 376 bytes; it must be a multiple of 8 "
       "from 384 to 67108864"},
      {"TooLarge", huge,
       "etl writer: a buffer size of 67108872 bytes; it must be a multiple "
       "of 8 from 384 to 67108864"},
      {"PointerSize", pointer, "etl writer: a pointer size of 2, not 4 or 8"},
      {"NoProcessor", noCpu, "etl writer: 0 processors, not 1 to 256"},
      {"TooManyProcessors", manyCpus,
       "etl writer: 257 processors, not 1 to 256"},
  };
  for (const auto& c : cases) {
    auto w = EtlWriter::Create(c.spec, ignore);
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().message(), c.want) << c.name;
  }

  // A record no buffer holds, and one over a record's 16-bit size; the
  // error stays.
  EtlLogSpec spec;
  spec.bufferSize = 1024;
  auto w = EtlWriter::Create(spec, ignore);
  ASSERT_TRUE(w);
  auto big = w->AddEvent({}, Bytes(1024 - 72 - 80 + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "etl writer: a record of 953 bytes does not fit in buffers of "
            "1024 bytes");
  auto again = w->AddEvent({}, Bytes(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), big.error().message());

  auto record = EtlEventRecord({}, Bytes(0xFFFF - 80 + 1));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(),
            "etl writer: an event record of 65536 bytes is over the 65535 "
            "bytes a record holds");
  EXPECT_TRUE(EtlEventRecord({}, Bytes(0xFFFF - 80)));

  // The output's error is passed on, and nothing is added after Finish.
  auto failing = EtlWriter::Create(spec, [](std::span<const std::uint8_t>) {
    return base::Result<void>(base::Fail("write /x: No space left on device"));
  });
  ASSERT_TRUE(failing);
  auto finished = failing->Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "write /x: No space left on device");
  auto done = EtlWriter::Create(spec, ignore);
  ASSERT_TRUE(done && done->Finish());
  auto late = done->AddEvent({}, Bytes(4));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "etl writer: the log is finished");
}

}  // namespace
}  // namespace sorix::etw
