#include "agent/internal/sink/collector/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/gunzip.h"
#include "tests/random_bytes.h"

namespace sorix::sink {
namespace {

using testing::Gunzip;

std::uint32_t LE32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = v << 8 |
        static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

std::string Ndjson(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += R"({"kind":"network.dns","time":"2025-03-14T09:26:54.0113208Z",)"
         R"("host":"hp-win-07","boot_ns":0,"session_id":"","dns":{"qname":"h)" +
         std::to_string(i * 7919 % 1000) +
         R"(.corp.example","qtype":"A"}})"
         "\n";
  }
  return s;
}

std::string Random(std::size_t n) { return testing::RandomBytes(n, 42); }

TEST(GzipTest, OneMemberWithFixedHeaderAndTrailer) {
  const struct {
    const char* name;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"one line", "{}\n"},
      {"ndjson batch", Ndjson(2000)},
      {"incompressible", Random(300000)},
  };
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  for (const auto& c : cases) {
    auto gz = Gzip(c.in);
    ASSERT_TRUE(gz) << c.name << ": " << gz.error().message();
    ASSERT_GE(gz->size(), 18u) << c.name;
    EXPECT_EQ(gz->substr(0, 10), header) << c.name;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(c.in.data()),
              static_cast<uInt>(c.in.size())));
    EXPECT_EQ(LE32(*gz, gz->size() - 8), crc) << c.name;
    EXPECT_EQ(LE32(*gz, gz->size() - 4), c.in.size()) << c.name;
    EXPECT_EQ(Gunzip(*gz), c.in) << c.name;
  }
}

// The DEFLATE data must be what zlib makes at level 6 with its default
// window and memory settings: compress2's zlib stream carries the same
// DEFLATE bytes between its 2-byte header and 4-byte Adler-32.
TEST(GzipTest, DeflateDataIsLevelSix) {
  const std::string in = Ndjson(3000);
  auto gz = Gzip(in);
  ASSERT_TRUE(gz);
  std::string z(compressBound(static_cast<uLong>(in.size())), '\0');
  uLongf zlen = static_cast<uLongf>(z.size());
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &zlen,
                      reinterpret_cast<const Bytef*>(in.data()),
                      static_cast<uLong>(in.size()), 6),
            Z_OK);
  z.resize(zlen);
  EXPECT_EQ(gz->substr(10, gz->size() - 18), z.substr(2, z.size() - 6));
}

// A reused compressor must start every member afresh: same bytes as a new
// one, whatever it compressed before.
TEST(GzipTest, ReuseGivesTheSameBytesAsAFreshCompressor) {
  Gzipper g;
  std::string out;
  const std::string inputs[] = {Ndjson(500), "", Random(5000), Ndjson(1)};
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    ASSERT_TRUE(g.Compress(inputs[i], out)) << "input " << i;
    EXPECT_EQ(out, *Gzip(inputs[i])) << "input " << i;
  }
}

// A batch kept in blocks is compressed piece by piece: the member must be
// the very one its bytes give in one piece, wherever the cuts fall.
TEST(GzipTest, PiecesGiveTheMemberOfTheirConcatenation) {
  const std::string ndjson = Ndjson(4000);
  const std::string noise = Random(70000);
  const struct {
    const char* name;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"no pieces", {}},
      {"empty pieces only", {"", ""}},
      {"empty pieces around", {"", std::string_view(ndjson), ""}},
      {"cut inside a line",
       {std::string_view(ndjson).substr(0, 1001),
        std::string_view(ndjson).substr(1001)}},
      {"one byte, then the rest",
       {std::string_view(ndjson).substr(0, 1),
        std::string_view(ndjson).substr(1), std::string_view(noise)}},
      {"incompressible in thirds",
       {std::string_view(noise).substr(0, 23333),
        std::string_view(noise).substr(23333, 23333),
        std::string_view(noise).substr(46666)}},
  };
  Gzipper g;
  for (const auto& c : cases) {
    std::string whole;
    for (const auto p : c.pieces) whole += p;
    std::string out;
    ASSERT_TRUE(g.Compress(c.pieces, out)) << c.name;
    EXPECT_EQ(out, *Gzip(whole)) << c.name;
    EXPECT_EQ(Gunzip(out), whole) << c.name;
  }
}

// A member of several MiB, as a batch grows while the collector is down:
// one whole member with the fixed header that inflates to the input, whole
// or in pieces.
TEST(GzipTest, LargeMembersAreWholeInPiecesToo) {
  const std::string ndjson = Ndjson(28000);
  ASSERT_GT(ndjson.size(), std::size_t{4} << 20);
  const std::string noise = Random(std::size_t{3} << 19);
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  for (const std::string* in : {&ndjson, &noise}) {
    std::string one;
    ASSERT_TRUE(Gzipper().Compress(*in, one));
    EXPECT_EQ(one.substr(0, 10), header);
    EXPECT_EQ(Gunzip(one), *in);
    const std::string_view v = *in;
    const std::size_t cut = v.size() / 3;
    const std::string_view pieces[] = {v.substr(0, cut), "", v.substr(cut, cut),
                                       v.substr(2 * cut)};
    std::string out;
    ASSERT_TRUE(Gzipper().Compress(pieces, out));
    EXPECT_EQ(out, one);
  }
}

}  // namespace
}  // namespace sorix::sink
