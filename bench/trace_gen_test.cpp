#include "bench/trace_gen.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/cmd/sorix/decode.h"
#include "agent/internal/etw/sim/byte_source.h"
#include "agent/internal/etw/sim/etl_reader.h"
#include "agent/internal/etw/sim/trace_sim.h"
#include "agent/internal/sink/jsonline/jsonline.h"
#include "bench/etl_path.h"
#include "gtest/gtest.h"

namespace sorix::bench {
namespace {

// UTF-16 code units of valid UTF-8 text.
std::size_t Utf16Units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// The two forms of one generated stream, through the agent's two ways in
// (the stand-in's JSON reader, and the Windows consumer's decoder over the
// .etl's binary events), give the same lines, one for every event, across
// many 64 KiB buffers and with script blocks long enough to be logged in
// parts.
TEST(TraceGenTest, EtlAndJsonTracesMakeTheSameLines) {
  constexpr std::uint64_t kEvents = 6000;
  std::string json;
  std::vector<std::uint8_t> etl;
  auto w = EtlTraceWriter::Create([&etl](std::span<const std::uint8_t> b) {
    etl.insert(etl.end(), b.begin(), b.end());
    return base::Result<void>();
  });
  ASSERT_TRUE(w) << w.error().message();
  TraceGenerator gen(3);
  int kinds[kKinds] = {};
  int parted = 0;
  for (std::uint64_t n = 0; n < kEvents; ++n) {
    const TraceEvent& e = gen.Next(n);
    ++kinds[static_cast<int>(e.kind())];
    if (const auto* b = std::get_if<ScriptBlock>(&e.body)) {
      EXPECT_LE(Utf16Units(b->text), kScriptPartChars) << n;
      if (b->total > 1) ++parted;
    }
    AppendJsonLine(json, e);
    auto added = w->Add(e);
    ASSERT_TRUE(added) << n << ": " << added.error().message();
  }
  ASSERT_TRUE(w->Finish());
  // Every kind is there, and some blocks came in parts.
  for (int k = 0; k < kKinds; ++k) {
    EXPECT_GT(kinds[k], 0) << KindName(static_cast<Kind>(k));
  }
  EXPECT_GT(parted, 1);
  EXPECT_GT(etl.size(), 10u * 64 * 1024);

  std::vector<std::string> fromJson;
  for (std::size_t at = 0; at < json.size();) {
    const std::size_t end = json.find('\n', at);
    auto rec = etw::ParseTraceLine(std::string_view(json).substr(at, end - at));
    ASSERT_TRUE(rec) << rec.error().message();
    auto ev = cmd::decodeETW(*rec, "hp-bench");
    ASSERT_TRUE(ev) << fromJson.size();
    std::string line;
    ASSERT_TRUE(sink::AppendJSONLine(line, *ev));
    fromJson.push_back(std::move(line));
    at = end + 1;
  }

  auto r = etw::EtlReader::Open(std::make_unique<etw::MemorySource>(etl),
                                "generated");
  ASSERT_TRUE(r) << r.error().message();
  EtlPath path;
  std::size_t i = 0;
  while (true) {
    auto ev = r->Next();
    ASSERT_TRUE(ev) << ev.error().message();
    if (*ev == nullptr) break;
    std::string line;
    ASSERT_TRUE(path.Line(etw::ViewOfEtlEvent(**ev), line)) << "event " << i;
    ASSERT_LT(i, fromJson.size());
    EXPECT_EQ(line, fromJson[i]) << "event " << i;
    ++i;
  }
  EXPECT_EQ(i, kEvents);
  EXPECT_EQ(fromJson.size(), kEvents);
  EXPECT_EQ(r->counts().events, kEvents);
}

// The parts of a long block: numbered 1 to their total in a row, with one
// block ID, the first opening with the block's "# job N".
TEST(TraceGenTest, LongBlocksComeInParts) {
  TraceGenerator gen(3);
  int checked = 0;
  for (std::uint64_t n = 0; n < 20000 && checked < 3; ++n) {
    const auto* b = std::get_if<ScriptBlock>(&gen.Next(n).body);
    if (b == nullptr || b->total == 1) continue;
    ASSERT_EQ(b->number, 1) << n;
    ASSERT_TRUE(b->text.starts_with("# job " + std::to_string(n))) << n;
    const std::string id = b->id;
    const std::int32_t total = b->total;
    // Every part but the last is full: cut at the limit, or one short of
    // it where a surrogate pair would straddle the cut.
    std::size_t units = Utf16Units(b->text);
    for (std::int32_t k = 2; k <= total; ++k) {
      EXPECT_GE(units, kScriptPartChars - 1) << n;
      const auto* part = std::get_if<ScriptBlock>(&gen.Next(++n).body);
      ASSERT_NE(part, nullptr) << n;
      EXPECT_EQ(part->number, k);
      EXPECT_EQ(part->total, total);
      EXPECT_EQ(part->id, id);
      units = Utf16Units(part->text);
      EXPECT_GT(units, 0u);
    }
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

}  // namespace
}  // namespace sorix::bench
