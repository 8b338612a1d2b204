#include "agent/internal/sink/collector/blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/random_bytes.h"

namespace sorix::sink {
namespace {

std::string Random(std::size_t n) { return testing::RandomBytes(n, 7); }

// Appends of every size, some crossing one or more block boundaries, come
// back as pieces that are the same bytes in the same order, each piece a
// whole block but the last.
TEST(ByteBlocksTest, PiecesHoldEveryByteInOrder) {
  constexpr std::size_t kBlock = ByteBlocks::kBlockSize;
  const std::string noise = Random(3 * kBlock + 17);
  const struct {
    const char* name;
    std::vector<std::size_t> appends;  // sizes, taken from `noise` in turn
  } cases[] = {
      {"nothing", {}},
      {"an empty append", {0}},
      {"one byte", {1}},
      {"exactly one block", {kBlock}},
      {"one block and one byte", {kBlock, 1}},
      {"a line across the boundary", {kBlock - 5, 10}},
      {"one line over three blocks", {3, 2 * kBlock + 7}},
      {"full block then empty then more", {kBlock, 0, kBlock - 1, 2}},
  };
  for (const auto& c : cases) {
    ByteBlocks b;
    std::string want;
    std::size_t at = 0;
    for (const std::size_t n : c.appends) {
      b.append(std::string_view(noise).substr(at, n));
      want += noise.substr(at, n);
      at += n;
    }
    EXPECT_EQ(b.size(), want.size()) << c.name;
    EXPECT_EQ(b.empty(), want.empty()) << c.name;
    const auto pieces = b.pieces();
    std::string got;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 < pieces.size()) {
        EXPECT_EQ(pieces[i].size(), kBlock) << c.name << ", piece " << i;
      }
      EXPECT_FALSE(pieces[i].empty()) << c.name << ", piece " << i;
      got += pieces[i];
    }
    EXPECT_EQ(got, want) << c.name;

    // Swapped with an empty one, as a flush takes a batch: the bytes go
    // along and the buffer left behind starts afresh.
    ByteBlocks taken;
    std::swap(taken, b);
    EXPECT_TRUE(b.empty()) << c.name;
    EXPECT_TRUE(b.pieces().empty()) << c.name;
    b.append("x");
    EXPECT_EQ(b.pieces(), std::vector<std::string_view>{"x"}) << c.name;
    std::string kept;
    for (const auto p : taken.pieces()) kept += p;
    EXPECT_EQ(kept, want) << c.name;
  }
}

}  // namespace
}  // namespace sorix::sink
