#include "agent/cmd/sorix/jsonutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

namespace sorix::cmd {
namespace {

struct U32Case {
  const char* text;
  std::uint32_t want;
};

TEST(U32Test, Text) {
  const U32Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {"4294967301", 5},
      {"-1", 4294967295u},
      {"-7", 4294967295u},
      {"-0", 0},
      {"0x1F4", 500},
      {"0X1f4", 500},
      {"0x01f4", 500},
      {"0x", 0},  // 2 bytes only: parsed as decimal, fails
      {"0X", 0},
      {"0x1", 1},
      {"0x-5", 4294967295u},
      {"0x+5", 5},
      {"0x0x5", 0},
      {"0x+", 0},
      {"0xg", 0},
      {"0x100000000", 0},
      {"0xFFFFFFFF", 4294967295u},
      {"0x7fffffffffffffff", 4294967295u},
      {"0x8000000000000000", 0},  // past int64
      {"0x-8000000000000000", 4294967295u},
      {"0x-8000000000000001", 0},
      {"+42", 42},
      {"007", 7},
      {"999999999", 999999999},
      {"1000000000", 1000000000},
      {"000000012", 12},
      {"1\xD9\xA0", 0},  // an Arabic-Indic zero is not a digit
      {"1/", 0},
      {"1:", 0},
      {"1f4", 0},
      {"+-5", 0},
      {"-+5", 0},
      {"++5", 0},
      {"+", 0},
      {"-", 0},
      {" 1", 0},
      {"1 ", 0},
      {"\t1", 0},
      {"1_000", 0},
      {"12.5", 0},
      {"1e3", 0},
      {"", 0},
      {"9223372036854775807", 4294967295u},
      {"9223372036854775808", 0},  // one past int64
      {"-9223372036854775808", 4294967295u},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
      {"x5", 0},
      {"5x", 0},
  };
  for (const auto& c : cases) {
    const etw::Value v = std::string(c.text);
    EXPECT_EQ(u32(&v), c.want) << "u32(\"" << c.text << "\")";
  }
}

TEST(U32Test, OtherKinds) {
  EXPECT_EQ(u32(nullptr), 0u);
  const etw::Value list = etw::TextList{"5"};
  EXPECT_EQ(u32(&list), 0u);
  const etw::Value structs = etw::StructList{{{"a", "5"}}};
  EXPECT_EQ(u32(&structs), 0u);
}

TEST(U32Test, EmbeddedNulIsNotANumber) {
  const etw::Value v = std::string("5\0", 2);
  EXPECT_EQ(u32(&v), 0u);
}

TEST(ClampU32Test, Values) {
  const struct {
    std::int64_t n;
    std::uint32_t want;
  } cases[] = {
      {0, 0},
      {1, 1},
      {4294967295, 4294967295u},
      {4294967296, 0},
      {4294967301, 5},
      {-1, 4294967295u},
      {-4294967296, 4294967295u},
      {std::numeric_limits<std::int64_t>::max(), 4294967295u},
      {std::numeric_limits<std::int64_t>::min(), 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampU32(c.n), c.want) << "clampU32(" << c.n << ")";
  }
}

TEST(StrTest, Kinds) {
  EXPECT_EQ(str(nullptr), "");
  const etw::Value text = std::string("hello");
  EXPECT_EQ(str(&text), "hello");
  const etw::Value empty = std::string();
  EXPECT_EQ(str(&empty), "");
  const etw::Value list = etw::TextList{"a", "b"};
  EXPECT_EQ(str(&list), "");
  const etw::Value structs = etw::StructList{{{"k", "v"}}};
  EXPECT_EQ(str(&structs), "");
}

TEST(StrTest, PointsIntoTheValue) {
  const etw::Value text = std::string(1 << 20, 'a');
  const std::string_view s = str(&text);
  EXPECT_EQ(s.data(), std::get<std::string>(text).data());
  EXPECT_EQ(s.size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace sorix::cmd
